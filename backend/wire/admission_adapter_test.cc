#include "backend/wire/admission_adapter.h"

#include <gtest/gtest.h>

#include "backend/handler_middleware.h"

namespace orvane::backend {
namespace {

// Allows objects that are not empty; gives a result only when refusing.
class NonEmpty final : public AdmissionHandler {
 public:
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    endpoint = EndpointFromContext(ctx).String();
    seen = req;
    if (req.ObjectBytes == "fail") return base::New("validation failed");
    if (req.ObjectBytes.empty()) {
      return ValidationResponse{false, StatusResult{"Failure", "empty object", "Invalid", 400}, {"w1", "w2"}};
    }
    return ValidationResponse{true, std::nullopt, {}};
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    endpoint = EndpointFromContext(ctx).String();
    return MutationResponse{true, std::nullopt, {"changed"}, req.ObjectBytes + "!"};
  }
  std::string endpoint;
  AdmissionRequest seen;
};

pluginv2::AdmissionRequest Request(const std::string& object) {
  pluginv2::AdmissionRequest req;
  req.mutable_plugincontext()->set_pluginid("p");
  req.set_operation(pluginv2::AdmissionRequest::UPDATE);
  req.mutable_kind()->set_group("g");
  req.mutable_kind()->set_kind("K");
  req.set_object_bytes(object);
  req.set_old_object_bytes("old");
  return req;
}

TEST(AdmissionAdapter, AnswersWithTheHandlersDecision) {
  auto handler = std::make_shared<NonEmpty>();
  auto handlers = std::make_shared<Handlers>();
  handlers->AdmissionHandler = handler;
  AdmissionSDKAdapter adapter(std::make_shared<MiddlewareHandler>(handlers));

  auto allowed = adapter.ValidateAdmission(base::Context(), Request("{}"));
  ASSERT_TRUE(allowed.ok());
  EXPECT_TRUE(allowed->allowed());
  EXPECT_FALSE(allowed->has_result());  // the handler gave none
  EXPECT_EQ(allowed->warnings_size(), 0);
  EXPECT_EQ(handler->endpoint, "validateAdmission");
  EXPECT_EQ(handler->seen.Operation, AdmissionRequestOperation::kUpdate);
  EXPECT_EQ(handler->seen.Kind, (GroupVersionKind{"g", "", "K"}));
  EXPECT_EQ(handler->seen.OldObjectBytes, "old");

  auto refused = adapter.ValidateAdmission(base::Context(), Request(""));
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused->allowed());
  ASSERT_TRUE(refused->has_result());
  EXPECT_EQ(refused->result().status(), "Failure");
  EXPECT_EQ(refused->result().message(), "empty object");
  EXPECT_EQ(refused->result().reason(), "Invalid");
  EXPECT_EQ(refused->result().code(), 400);
  EXPECT_EQ(refused->warnings(1), "w2");

  EXPECT_EQ(adapter.ValidateAdmission(base::Context(), Request("fail")).error().Message(), "validation failed");

  auto mutated = adapter.MutateAdmission(base::Context(), Request("{}"));
  ASSERT_TRUE(mutated.ok());
  EXPECT_TRUE(mutated->allowed());
  EXPECT_FALSE(mutated->has_result());
  EXPECT_EQ(mutated->object_bytes(), "{}!");
  EXPECT_EQ(mutated->warnings(0), "changed");
  EXPECT_EQ(handler->endpoint, "mutateAdmission");

  // The host always sends the kind; a request without one is refused before the handler.
  pluginv2::AdmissionRequest no_kind = Request("{}");
  no_kind.clear_kind();
  EXPECT_FALSE(adapter.MutateAdmission(base::Context(), std::move(no_kind)).ok());
}

TEST(AdmissionAdapter, WithoutHandlerIsUnimplemented) {
  AdmissionSDKAdapter adapter(nullptr);
  for (const base::Error& err : {adapter.ValidateAdmission(base::Context(), Request("{}")).error(),
                                 adapter.MutateAdmission(base::Context(), Request("{}")).error()}) {
    ASSERT_NE(base::FindGrpcStatus(err), nullptr);
    EXPECT_EQ(base::FindGrpcStatus(err)->code, 12);
  }
}

}  // namespace
}  // namespace orvane::backend
