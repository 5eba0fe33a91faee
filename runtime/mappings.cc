#include "runtime/mappings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace orvane::runtime {
namespace {

// Splits off the next field separated by spaces; the rest keeps its inner spaces.
std::string_view NextField(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

bool ParseHex(std::string_view text, uint64_t& out) {
  const base::Result<uint64_t> v = base::ParseInt<uint64_t>(text, {.base = 16});
  if (v.ok()) out = *v;
  return v.ok();
}

// One line "start-end perms offset dev inode path"; false for lines that give no mapping.
bool ParseLine(std::string_view line, Mapping& m) {
  std::string_view range = NextField(line);
  std::string_view perms = NextField(line);
  std::string_view offset = NextField(line);
  NextField(line);  // device
  std::string_view inode = NextField(line);
  size_t path_start = line.find_first_not_of(' ');
  std::string_view path = path_start == std::string_view::npos ? std::string_view{} : line.substr(path_start);

  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  if (!ParseHex(range.substr(0, dash), m.Start) || !ParseHex(range.substr(dash + 1), m.End) ||
      !ParseHex(offset, m.Offset)) {
    return false;
  }
  // Of the permissions only the third character decides, so "--xp" passes, while "r-x" is refused
  // for its length.
  if (perms.size() <= 3 || perms[2] != 'x') return false;
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() >= kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  // Anonymous memory has inode 0 and no path; "[vdso]" also has inode 0 but is kept for its name.
  if (inode == "0" && path.empty()) return false;
  m.File = std::string(path);
  return true;
}

// Bytes 12 34 give 0x1234 in big-endian order and 0x3412 in little-endian. The caller must make
// sure that at + width lies within b and that width is at most 8.
uint64_t Read(std::string_view b, size_t at, size_t width, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    uint64_t byte = static_cast<unsigned char>(b[at + i]);
    v |= byte << (8 * (big_endian ? width - 1 - i : i));
  }
  return v;
}

// The GNU build ID among the notes of one note section, or "" when it has none.
bool BuildIDFromNotes(std::string_view notes, bool big_endian, std::string& out) {
  constexpr auto Pad4 = [](uint64_t n) { return (n + 3) & ~uint64_t{3}; };
  size_t at = 0;
  // at never passes notes.size(), so the subtraction can't wrap; the 12 bytes are the two sizes
  // and the type.
  while (notes.size() - at >= 12) {
    uint64_t name_size = Read(notes, at, 4, big_endian);
    uint64_t desc_size = Read(notes, at + 4, 4, big_endian);
    uint64_t type = Read(notes, at + 8, 4, big_endian);
    at += 12;
    uint64_t name_padded = Pad4(name_size), desc_padded = Pad4(desc_size);
    if (name_padded > notes.size() - at) return false;
    std::string_view name = notes.substr(at, name_size);
    at += name_padded;
    if (desc_size > notes.size() - at) return false;
    std::string_view desc = notes.substr(at, desc_size);
    // The last descriptor may lack its padding, so the step is capped at the end of the section.
    at += std::min<uint64_t>(desc_padded, notes.size() - at);
    // Type 3 is NT_GNU_BUILD_ID. The name's size counts its NUL, and the explicit length 4 keeps
    // that NUL in the comparison.
    if (name_size == 4 && type == 3 && name == std::string_view("GNU\0", 4)) {
      if (desc.size() > kMaxBuildIDBytes) return true;  // found, but not a build ID we take
      static constexpr char kHex[] = "0123456789abcdef";
      out.clear();
      for (unsigned char c : desc) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return true;
    }
  }
  return false;
}

Mapping FakeMapping() {
  Mapping m;
  m.Fake = true;
  return m;
}

}  // namespace

std::vector<Mapping> ParseMappingsNoBuildID(std::string_view text) {
  std::vector<Mapping> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    Mapping m;
    if (ParseLine(line, m)) out.push_back(std::move(m));
  }
  if (out.empty()) out.push_back(FakeMapping());
  return out;
}

std::vector<Mapping> ParseMappings(std::string_view maps_text) {
  std::vector<Mapping> out = ParseMappingsNoBuildID(maps_text);
  // A file mapped several times (text, read-only data) is read once.
  std::map<std::string, std::string, std::less<>> ids;
  for (Mapping& m : out) {
    if (m.Fake || m.File.empty() || m.File[0] != '/') continue;
    auto it = ids.find(m.File);
    // A failed read is stored as an empty ID too, so each path is tried only once.
    if (it == ids.end()) it = ids.emplace(m.File, ReadBuildID(m.File)).first;
    m.BuildID = it->second;
  }
  return out;
}

std::vector<Mapping> ReadMappings() {
  std::ifstream in("/proc/self/maps");
  if (!in) return {FakeMapping()};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseMappings(text);
}

namespace {

// Reads `size` bytes at `offset` of the file or buffer; false when they aren't all there.
using ByteSource = std::function<bool(uint64_t offset, uint64_t size, std::string& out)>;

std::string BuildIDFrom(const ByteSource& source) {
  std::string h;
  // The literal is in two parts because E is a hex digit and would be taken into the \x7f escape.
  if (!source(0, kElfHeaderBytes, h) || h.substr(0, 4) !=
                                            "\x7f"
                                            "ELF")
    return "";
  bool big_endian;
  if (h[5] == 1) {
    big_endian = false;
  } else if (h[5] == 2) {
    big_endian = true;
  } else {
    return "";
  }
  uint64_t shoff, shentsize, shnum;
  size_t offset_at, size_at, word;
  if (h[4] == 1) {
    shoff = Read(h, 32, 4, big_endian);
    shentsize = Read(h, 46, 2, big_endian);
    shnum = Read(h, 48, 2, big_endian);
    // With the entry size fixed, the fields read below stay inside their entry: the last one ends
    // at byte 24 of 40 here, and at byte 40 of 64 in the 64-bit case.
    if (shentsize != 40) return "";
    offset_at = 16, size_at = 20, word = 4;
  } else if (h[4] == 2) {
    shoff = Read(h, 40, 8, big_endian);
    shentsize = Read(h, 58, 2, big_endian);
    shnum = Read(h, 60, 2, big_endian);
    if (shentsize != 64) return "";
    offset_at = 24, size_at = 32, word = 8;
  } else {
    return "";
  }
  std::string table;
  if (!source(shoff, shnum * shentsize, table)) return "";
  std::string notes;
  for (uint64_t i = 0; i < shnum; ++i) {
    size_t sh = i * shentsize;
    if (Read(table, sh + 4, 4, big_endian) != 7) continue;  // SHT_NOTE
    uint64_t off = Read(table, sh + offset_at, word, big_endian);
    uint64_t size = Read(table, sh + size_at, word, big_endian);
    if (!source(off, size, notes)) continue;
    std::string id;
    // An overlong ID also ends the search here, with id still empty.
    if (BuildIDFromNotes(notes, big_endian, id)) return id;
  }
  return "";
}

}  // namespace

std::string BuildIDFromBytes(std::string_view bytes) {
  return BuildIDFrom([bytes](uint64_t offset, uint64_t size, std::string& out) {
    // Comparing size with what is left avoids the sum offset + size, which could wrap for a
    // corrupt header.
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    out.assign(bytes.substr(offset, size));
    return true;
  });
}

std::string ReadBuildID(const std::string& path) {
  // Only the header, the section headers and the note sections are read: a static executable
  // with its debug information is tens of megabytes.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  return BuildIDFrom([&](uint64_t offset, uint64_t size, std::string& out) {
    if (offset > file_size || size > file_size - offset) return false;
    out.resize(size);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pread(fd.get(), out.data() + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means the file became shorter after fstat, so the range is reported as
      // missing instead of being left partly zero.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  });
}

}  // namespace orvane::runtime
