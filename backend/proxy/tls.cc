#include "backend/proxy/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "config/pem.h"

namespace orvane::backend::proxy {
namespace {

// Drains OpenSSL's error queue into one text ("tls: <reason>; <reason>").
std::string OpenSSLErrors(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the oldest entry, so the loop leaves the queue empty and a later failure
  // can't pick up these texts. Two entries give "first; second"; the fallback is used when nothing
  // was queued.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// Empties the error queue as a side effect, so any peek at the queue has to come before this call.
base::Error TLSError(std::string_view what) { return base::New("tls: " + OpenSSLErrors(what)); }

// Never prompts for a pass phrase: an encrypted key simply fails to load.
int NoPassword(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads the caller's bytes in place, so `text` must outlive it. The explicit length means
// no terminating NUL is needed.
std::unique_ptr<BIO, BioFree> MemBio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Adds every certificate of `pem` to `store`; false when none could be added.
bool AppendCertsFromPEM(X509_STORE* store, std::string_view pem) {
  auto bio = MemBio(pem);
  bool any = false;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr));
    if (!cert) break;
    // The store takes its own reference, so `cert` can still release its one at the end of the
    // pass.
    if (X509_STORE_add_cert(store, cert.get()) == 1) any = true;
  }
  // Running out of PEM blocks is itself queued as an error; left there, it would show up in the
  // text of some later failure.
  ERR_clear_error();
  return any;
}

// Loads the first certificate of `cert_pem` and the first private key of `key_pem` into `ctx`. The
// queue is cleared first so that the returned text belongs to this call.
base::Error UseClientPair(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  auto cbio = MemBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cbio.get(), nullptr, NoPassword, nullptr));
  if (!cert) return TLSError("failed to find any PEM data in certificate input");
  auto kbio = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassword, nullptr));
  if (!key) return TLSError("failed to find any PEM data in key input");
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return TLSError("bad client certificate");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return TLSError("bad client key");
  // Checked here so that a mismatched pair fails while the configuration is made, not later in a
  // handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return TLSError("private key does not match public key");
  }
  return nullptr;
}

// Looks at the label of the first block, not at its content: text that begins with a private key
// is refused even if a certificate follows. Whether the certificate parses is found out by
// AppendCertsFromPEM.
bool FirstBlockIsCertificate(std::string_view pem) {
  auto block = config::DecodeFirstPemBlock(pem);
  return block && block->type == "CERTIFICATE";
}

// TLS over any Conn: OpenSSL reads and writes memory buffers, and the stream moves the records
// between them and the Conn below. The Conn below may itself be encrypted (an https target
// reached through the TLS link to the proxy), and every wait stays a Conn wait that honours the
// call context.
class TLSConn final : public Conn {
 public:
  // Takes over both arguments: `raw` through its pointer, `ssl` until the destructor frees it.
  TLSConn(std::unique_ptr<Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);  // empty means "retry", until the peer has closed
    SSL_set_bio(ssl_, rbio_, wbio_);    // the session owns both
  }
  ~TLSConn() override {
    // A best-effort close_notify, sent only if the socket takes it at once.
    SSL_shutdown(ssl_);
    // SSL_shutdown has only put the alert into wbio_, so it must be sent before SSL_free releases
    // that buffer.
    FlushNoWait();
    SSL_free(ssl_);
  }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    // A pass that yields no plaintext fetches more records and tries again, so a successful return
    // may hold fewer than `n` bytes but does not mean "nothing yet".
    for (;;) {
      size_t got = 0;
      // SSL_get_error also looks at the thread's error queue, so an old entry from another session
      // could turn a plain "want read" into a failure.
      ERR_clear_error();
      const int rc = SSL_read_ex(ssl_, buf, n, &got);
      const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      ORVANE_RETURN_IF_ERROR(Flush(ctx));  // a read may answer the peer (key updates, alerts)
      if (rc == 1) return got;
      if (e == SSL_ERROR_ZERO_RETURN) return ErrEOF();
      // An alert from the peer (a refused client certificate, say) says more than the end after it.
      if (e == SSL_ERROR_SSL && !UnexpectedEOF()) return TLSError("read failed");
      // A peer that closes without close_notify: HTTP servers often do, and the message framing
      // above tells a cut answer from a whole one.
      if (raw_eof_) return ErrEOF();
      if (e != SSL_ERROR_WANT_READ) return TLSError("read failed");
      // No complete record was at hand. Fill adds bytes or marks the end, and the next pass
      // decrypts them or returns ErrEOF.
      ORVANE_RETURN_IF_ERROR(Fill(ctx));
    }
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    // With partial writes on, one pass may take just the front of `data`. As a TLS record holds at
    // most 16384 bytes, 40000 bytes can go as 16384, 16384 and 7232. Empty data returns success
    // without calling OpenSSL.
    while (!data.empty()) {
      size_t put = 0;
      ERR_clear_error();
      const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      ORVANE_RETURN_IF_ERROR(Flush(ctx));
      if (rc == 1) {
        data.remove_prefix(put);
        continue;
      }
      // The memory buffer grows to take the output, so the wait to expect is one for input; once
      // the peer has ended, no input can come.
      if (e != SSL_ERROR_WANT_READ || raw_eof_) return TLSError("write failed");
      ORVANE_RETURN_IF_ERROR(Fill(ctx));
    }
    return nullptr;
  }

  int fd() const override { return raw_->fd(); }
  // Bytes may wait decrypted in the session, still encrypted in rbio_, or in the Conn below. A
  // caller polling fd() has to ask here first, because the socket can look idle while data is
  // already in memory. True doesn't promise that Read won't wait: rbio_ may hold half a record.
  bool HasBuffered() const override {
    return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0 || raw_->HasBuffered();
  }

  base::Error Handshake(const base::Context& ctx) {
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl_);
      const int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      // Flush first: a failed handshake may still have an alert to send.
      base::Error flushed = Flush(ctx);
      // The last handshake message may leave with this flush, so its error counts even though
      // SSL_connect has finished.
      if (rc == 1) return flushed;
      if (e == SSL_ERROR_WANT_READ && !flushed && !raw_eof_) {
        ORVANE_RETURN_IF_ERROR(Fill(ctx));
        continue;
      }
      if (flushed) return flushed;
      // If the peer sent an alert before closing, that error is queued instead, and the fuller
      // text below is used.
      if (raw_eof_ && (ERR_peek_error() == 0 || UnexpectedEOF())) {
        ERR_clear_error();
        return base::Wrap(ErrEOF(), "tls handshake");  // the peer closed mid-handshake
      }
      // The queue says just that verification failed; the verify result adds the cause, such as an
      // expired certificate.
      long verify = SSL_get_verify_result(ssl_);
      std::string text = OpenSSLErrors("handshake failed");
      if (verify != X509_V_OK) {
        text += " (certificate verify: ";
        text += X509_verify_cert_error_string(verify);
        text += ")";
      }
      return base::New("tls handshake: " + text);
    }
  }

 private:
  // Peeks without removing, so TLSError can still report the entry afterwards.
  static bool UnexpectedEOF() { return ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING; }
  // Sends what OpenSSL has written.
  base::Error Flush(const base::Context& ctx) {
    char buf[16384];
    while (BIO_ctrl_pending(wbio_) > 0) {
      int n = BIO_read(wbio_, buf, sizeof buf);
      if (n <= 0) break;
      // Bytes taken from wbio_ are gone if this write fails, so the session can't be continued
      // after an error from Flush.
      ORVANE_RETURN_IF_ERROR(raw_->Write(ctx, std::string_view(buf, static_cast<size_t>(n))));
    }
    return nullptr;
  }
  void FlushNoWait() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(0));
    Flush(ctx).IgnoreError();
  }
  // Gives OpenSSL the next bytes from below; at the end of the stream, marks it.
  base::Error Fill(const base::Context& ctx) {
    char buf[16384];
    auto got = raw_->Read(ctx, buf, sizeof buf);
    if (!got.ok()) {
      if (got.error() != ErrEOF()) return got.error();
      raw_eof_ = true;
      // From here an empty rbio_ reads as the end instead of "retry". Fill still returns success
      // so that the caller runs OpenSSL once more and learns how the stream ended.
      BIO_set_mem_eof_return(rbio_, 0);
      return nullptr;
    }
    BIO_write(rbio_, buf, static_cast<int>(*got));
    return nullptr;
  }

  std::unique_ptr<Conn> raw_;
  // Freed in the destructor together with rbio_ and wbio_, which must not be freed on their own.
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool raw_eof_ = false;
};

}  // namespace

base::Result<TLSClientConfig> NewTLSClientConfig(const TLSClientParams& params) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return TLSError("cannot make a TLS context");
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (params.min_version != 0) SSL_CTX_set_min_proto_version(ctx.get(), params.min_version);
  if (params.max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), params.max_version);
  if (!params.root_pems.empty()) {
    X509_STORE* store = X509_STORE_new();
    for (const std::string& pem : params.root_pems) {
      if (!AppendCertsFromPEM(store, pem)) {
        X509_STORE_free(store);
        return base::New("failed to append CA certificate to pool");
      }
    }
    SSL_CTX_set_cert_store(ctx.get(), store);  // takes ownership
  } else if (!params.insecure_skip_verify) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  }
  SSL_CTX_set_verify(ctx.get(), params.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (params.client_pair_required || !params.client_cert_pem.empty() || !params.client_key_pem.empty()) {
    ORVANE_RETURN_IF_ERROR(UseClientPair(ctx.get(), params.client_cert_pem, params.client_key_pem));
  }
  return TLSClientConfig{std::move(ctx), params.server_name, !params.insecure_skip_verify};
}

base::Result<std::string> ReadFileContents(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::OsErrorFromErrno("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsErrorFromErrno("read", path, errno);  // EISDIR for a directory
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Result<TLSClientConfig> NewProxyTLSConfig(const config::ClientCfg& cfg) {
  TLSClientParams params;
  params.min_version = TLS1_3_VERSION;
  params.server_name = cfg.ServerName;
  params.client_pair_required = true;
  // Each entry is checked and added in order, so the first bad one names the failure.
  auto add_root = [&](std::string pem, std::string_view append_error) -> base::Error {
    if (!FirstBlockIsCertificate(pem)) return base::New("root ca is invalid");
    X509_STORE* probe = X509_STORE_new();
    const bool added = AppendCertsFromPEM(probe, pem);
    X509_STORE_free(probe);
    if (!added) return base::New(std::string(append_error));
    params.root_pems.push_back(std::move(pem));
    return nullptr;
  };
  if (!cfg.RootCAsVals.empty()) {
    for (const std::string& pem : cfg.RootCAsVals) {
      ORVANE_RETURN_IF_ERROR(add_root(pem, "failed to append CA certificate to pool"));
    }
    params.client_cert_pem = cfg.ClientCertVal;
    params.client_key_pem = cfg.ClientKeyVal;
  } else if (!cfg.RootCAs.empty()) {  // [""] too: it names the path ""
    for (const std::string& path : cfg.RootCAs) {
      ORVANE_ASSIGN_OR_RETURN(std::string pem, ReadFileContents(path));
      ORVANE_RETURN_IF_ERROR(add_root(std::move(pem), "failed to append CA certificate " + path));
    }
    ORVANE_ASSIGN_OR_RETURN(params.client_cert_pem, ReadFileContents(cfg.ClientCert));
    ORVANE_ASSIGN_OR_RETURN(params.client_key_pem, ReadFileContents(cfg.ClientKey));
  } else {
    return base::New("one or more root ca are required");
  }
  return NewTLSClientConfig(params);
}

base::Result<std::unique_ptr<Conn>> TLSClientHandshake(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                                       const TLSClientConfig& config) {
  SSL* ssl = SSL_new(config.ctx.get());
  if (ssl == nullptr) return TLSError("cannot make a TLS session");
  // From here `conn` owns both the session and `raw`, so a failed handshake releases them on
  // return.
  auto conn = std::make_unique<TLSConn>(std::move(raw), ssl);
  if (!config.server_name.empty()) {
    // Both names must be set before the handshake: one goes into the first message, the other is
    // compared when the peer's certificate arrives.
    SSL_set_tlsext_host_name(ssl, config.server_name.c_str());
    if (config.verify) SSL_set1_host(ssl, config.server_name.c_str());
  }
  ORVANE_RETURN_IF_ERROR(conn->Handshake(ctx));
  return std::unique_ptr<Conn>(std::move(conn));
}

base::Result<std::unique_ptr<Conn>> TLSDialer::DialContext(const base::Context& ctx, std::string_view network,
                                                           std::string_view address) const {
  ORVANE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> raw, forward_->DialContext(ctx, network, address));
  // A copy, because the method is const and the name depends on this address: "proxy.test:1080"
  // gives "proxy.test". The SSL_CTX itself stays shared.
  TLSClientConfig config = config_;
  if (config.server_name.empty()) {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(address, host, port)) config.server_name = host;
  }
  return TLSClientHandshake(ctx, std::move(raw), config);
}

}  // namespace orvane::backend::proxy
