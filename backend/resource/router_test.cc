#include "backend/resource/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/log/default_logger.h"
#include "backend/log/json_logger.h"
#include "base/usage_fault.h"

namespace orvane::backend::resource {
namespace {

struct Pod {
  std::string name;
  int32_t restarts = 0;
};
ORVANE_JSON_MEMBERS(Pod, name, restarts)

// Every handler answers what it saw, so a table can check route, parameters and query at once.
HandlerFunc Echo(std::string tag) {
  return [tag](const base::Context&, const Request& r) -> base::Result<CallResourceResponse> {
    std::string seen = tag;
    for (const auto& [k, v] : r.Params) seen += " " + k + "=" + v;
    for (const auto& [k, v] : r.Query) seen += " ?" + k + "=" + v;
    return Text(200, seen);
  };
}

std::vector<CallResourceResponse> Parts(Router& router, const std::string& method, const std::string& path,
                                        const std::string& url = "", base::Error* error = nullptr) {
  std::vector<CallResourceResponse> sent;
  CallResourceResponseSenderFunc sender([&](const CallResourceResponse& r) {
    sent.push_back(r);
    return base::Error();
  });
  CallResourceRequest req;
  req.Method = method;
  req.Path = path;
  req.URL = url;
  base::Error err = router.CallResource(base::Context::Background(), req, sender);
  if (error != nullptr) {
    *error = err;
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
  return sent;
}

// Sends the default logger's entries to memory for the life of the object.
class CaptureLog {
 public:
  CaptureLog() : sink_(std::make_shared<log::MemorySink>()), original_(log::DefaultLogger().With({})) {
    log::SetDefaultLogger(log::NewJSONLogger(sink_, {.level = log::Level::Debug, .name = ""}));
  }
  ~CaptureLog() { log::SetDefaultLogger(original_); }
  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<log::Logger> original_;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.Get("/namespaces/{ns}/pods", Echo("list"))
        .Post("namespaces/{ns}/pods", Echo("create"))
        .Get("/namespaces/default/pods", Echo("default"))
        .Get("/namespaces/{ns}/pods/{pod}", Echo("get"))
        .Delete("/namespaces/{ns}/pods/{pod}", Echo("delete"))
        .Get("/files/{path...}", Echo("files"))
        .Get("/", Echo("root"))
        .Get("/pod",
             [](const base::Context&, const Request&) -> base::Result<CallResourceResponse> {
               return JSON(201, Pod{"p", 2});
             })
        .Get("/fail",
             [](const base::Context&, const Request&) -> base::Result<CallResourceResponse> {
               return base::New("secret detail");
             })
        .Get("/throw", [](const base::Context&, const Request&) -> base::Result<CallResourceResponse> {
          throw std::runtime_error("secret detail");
        });
  }

  CallResourceResponse Call(const std::string& method, const std::string& path, const std::string& url = "") {
    std::vector<CallResourceResponse> sent = Parts(router, method, path, url);
    EXPECT_EQ(sent.size(), 1u) << method << " " << path;
    return sent.empty() ? CallResourceResponse{} : sent[0];
  }

  CaptureLog log;
  Router router;
};

TEST_F(RouterTest, MatchesRoutesAndBindsParameters) {
  const struct {
    const char* method;
    const char* path;
    const char* url;
    const char* want;
  } cases[] = {
      {"GET", "namespaces/prod/pods", "", "list ns=prod"},
      {"GET", "/namespaces/prod/pods/", "", "list ns=prod"},
      {"POST", "namespaces/prod/pods", "", "create ns=prod"},
      {"GET", "namespaces/default/pods", "", "default"},  // a literal beats a parameter
      {"GET", "namespaces/prod/pods/web-1", "", "get ns=prod pod=web-1"},
      {"DELETE", "namespaces/prod/pods/web-1", "", "delete ns=prod pod=web-1"},
      {"GET", "namespaces/a%2Fb/pods/x%20y", "", "get ns=a/b pod=x y"},  // segments decoded after splitting
      {"GET", "files/a/b/c.txt", "", "files path=a/b/c.txt"},
      {"GET", "files", "", "files path="},
      {"GET", "", "", "root"},
      {"GET", "namespaces/prod/pods", "/api/x?limit=5&q=a+b%21&flag&limit=6#frag",
       "list ns=prod ?flag= ?limit=5 ?limit=6 ?q=a b!"},
      {"GET", "namespaces/prod/pods?ignored=1", "", "list ns=prod"},
  };
  for (const auto& c : cases) {
    CallResourceResponse r = Call(c.method, c.path, c.url);
    EXPECT_EQ(r.Status, 200) << c.method << " " << c.path;
    EXPECT_EQ(r.Body, c.want) << c.method << " " << c.path;
    EXPECT_EQ(r.Headers["Content-Type"], std::vector<std::string>{"text/plain; charset=utf-8"});
  }
}

TEST_F(RouterTest, AnswersMisses) {
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "namespaces/prod", 404, R"({"message":"not found"})", nullptr},
      {"GET", "namespaces/prod/pods/a/b", 404, R"({"message":"not found"})", nullptr},
      {"GET", "nothing", 404, R"({"message":"not found"})", nullptr},
      {"PUT", "namespaces/prod/pods", 405, R"({"message":"method not allowed"})", "GET, POST"},
      {"POST", "namespaces/prod/pods/x", 405, R"({"message":"method not allowed"})", "DELETE, GET"},
      {"GET", "namespaces/%zz/pods", 400, R"({"message":"invalid path"})", nullptr},
      {"GET", "fail", 500, R"({"message":"internal server error"})", nullptr},
      {"GET", "throw", 500, R"({"message":"internal server error"})", nullptr},
  };
  for (const auto& c : cases) {
    CallResourceResponse r = Call(c.method, c.path);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.Body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r.Headers["Content-Type"], std::vector<std::string>{"application/json"});
    if (c.allow != nullptr) {
      EXPECT_EQ(r.Headers["Allow"], std::vector<std::string>{c.allow}) << c.path;
    } else {
      EXPECT_FALSE(r.Headers.contains("Allow")) << c.path;
    }
  }  // Each failing handler is logged once, with what the caller was not told.
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("error":"secret detail","method":"GET","path":"fail")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("error":"resource handler threw: secret detail")"), std::string::npos) << lines[1];
}

TEST_F(RouterTest, AnswersJSONOfADescribedStruct) {
  CallResourceResponse r = Call("GET", "pod");
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, R"({"name":"p","restarts":2})");
  EXPECT_EQ(r.Headers["Content-Type"], std::vector<std::string>{"application/json"});
}

TEST(Router, AnyMethodNotFoundAndSendingHandlers) {
  CaptureLog log;
  Router router;
  router.Any("/echo", Echo("any")).Post("/echo", Echo("post")).NotFound([](const base::Context&, const Request&) {
    return base::Result<CallResourceResponse>(Text(404, "not found"));
  });
  router.HandleSend("GET", "/parts", [](const base::Context&, const Request&, CallResourceResponseSender& s) {
    ORVANE_RETURN_IF_ERROR(s.Send(Text(200, "1")));
    return s.Send(Text(0, "2"));
  });
  router.HandleSend("GET", "/half", [](const base::Context&, const Request&, CallResourceResponseSender& s) {
    ORVANE_RETURN_IF_ERROR(s.Send(Text(200, "1")));
    return base::New("lost the back end");
  });
  EXPECT_EQ(Parts(router, "PATCH", "echo")[0].Body, "any");
  EXPECT_EQ(Parts(router, "POST", "echo")[0].Body, "post");
  std::vector<CallResourceResponse> missing = Parts(router, "GET", "nothing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Body, "not found");
  std::vector<CallResourceResponse> parts = Parts(router, "GET", "parts");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].Body, "2");
  // A failure after the first part cannot be answered any more: it ends the call instead.
  base::Error err;
  std::vector<CallResourceResponse> half = Parts(router, "GET", "half", "", &err);
  EXPECT_EQ(half.size(), 1u);
  EXPECT_EQ(err.Message(), "lost the back end");
}

TEST(Router, RejectsMalformedPatterns) {
  Router router;
  router.Get("/a/{x}", Echo(""));
  for (const char* bad : {"/a/{}", "/a/{rest...}/b", "/a/{x}/{x}"}) {
    EXPECT_THROW(router.Get(bad, Echo("")), base::UsageFault) << bad;
  }
  EXPECT_THROW(router.Get("a/{y}/", Echo("")), base::UsageFault);  // the same route under another name
  EXPECT_THROW(router.Get("/b", HandlerFunc()), base::UsageFault);
  router.Post("/a/{x}", Echo(""));  // another method is another route
}

}  // namespace
}  // namespace orvane::backend::resource
