#include "backend/grpcplugin/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/server_builder.h>

#include <set>

#include "genproto/grpc/reflection/v1/reflection.grpc.pb.h"
#include "genproto/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "runtime/mutex.h"

namespace orvane::backend::grpcplugin {

namespace {

namespace pb = google::protobuf;

// Learns the registered services at the end of BuildAndStart, when every service is on the server.
class ServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::shared_ptr<ReflectionServices::Shared> shared) : shared_(std::move(shared)) {}
  std::string name() override { return "orvane_service_list"; }
  void InitServer(grpc::ServerInitializer*) override {}
  void Finish(grpc::ServerInitializer* si) override {
    runtime::MutexLock lock(shared_->mu);
    shared_->services = *si->GetServiceList();
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<ReflectionServices::Shared> shared_;
};

class ServiceListOption final : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::shared_ptr<ReflectionServices::Shared> shared) : shared_(std::move(shared)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(shared_));
  }

 private:
  std::shared_ptr<ReflectionServices::Shared> shared_;
};

// Appends `file` and, depth first, every file it imports that is not yet in `seen`.
void AddFileWithDependencies(const pb::FileDescriptor* file, std::set<std::string>& seen,
                             std::vector<std::string>& out) {
  // The name is recorded before the imports are visited, so a shared import is sent once. If a
  // imports b and c, and both import d, the output is a, b, d, c: the visit to d through c returns
  // here.
  if (!seen.insert(file->name()).second) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  out.push_back(proto.SerializeAsString());
  for (int i = 0; i < file->dependency_count(); ++i) {
    AddFileWithDependencies(file->dependency(i), seen, out);
  }
}

// One request answered; the same code serves both protocol versions, whose messages have the
// same fields.
template <class Request, class Response>
void Answer(const Request& request, const ReflectionServices::Shared& shared, Response& response) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  auto error = [&response](grpc::StatusCode code, const char* message) {
    auto* e = response.mutable_error_response();
    e->set_error_code(static_cast<int32_t>(code));
    e->set_error_message(message);
  };
  auto files = [&response](const pb::FileDescriptor* file) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    AddFileWithDependencies(file, seen, out);
    auto* fd = response.mutable_file_descriptor_response();
    for (auto& bytes : out) fd->add_file_descriptor_proto(std::move(bytes));
  };

  switch (request.message_request_case()) {
    case Request::kFileByFilename: {
      const pb::FileDescriptor* file = pool->FindFileByName(request.file_by_filename());
      if (file == nullptr) return error(grpc::StatusCode::NOT_FOUND, "file not found");
      return files(file);
    }
    case Request::kFileContainingSymbol: {
      const pb::FileDescriptor* file = pool->FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) return error(grpc::StatusCode::NOT_FOUND, "symbol not found");
      return files(file);
    }
    case Request::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      if (type == nullptr) return error(grpc::StatusCode::NOT_FOUND, "type not found");
      const pb::FieldDescriptor* field = pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) return error(grpc::StatusCode::NOT_FOUND, "extension not found");
      return files(field->file());
    }
    case Request::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) return error(grpc::StatusCode::NOT_FOUND, "type not found");
      std::vector<const pb::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const auto* f : extensions) numbers->add_extension_number(f->number());
      return;
    }
    case Request::kListServices: {
      auto* list = response.mutable_list_services_response();
      runtime::MutexLock lock(shared.mu);
      for (const auto& name : shared.services) list->add_service()->set_name(name);
      return;
    }
    case Request::MESSAGE_REQUEST_NOT_SET:
      break;
  }
  error(grpc::StatusCode::INVALID_ARGUMENT, "request has no message_request");
}

// Request and Response must be the message types of Base's own method, or the override below does
// not compile.
template <class Base, class Request, class Response>
class ReflectionService final : public Base {
 public:
  explicit ReflectionService(std::shared_ptr<ReflectionServices::Shared> shared) : shared_(std::move(shared)) {}

  grpc::Status ServerReflectionInfo(grpc::ServerContext* context,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    // The guard encloses the whole stream, so an exception in one answer ends this call and its
    // remaining requests, but not other calls.
    return Recovered(shared_->recovery, [&] {
      Request request;
      // Read returns false once the client has finished sending or the stream is broken; the call
      // then ends with OK.
      while (stream->Read(&request)) {
        // A fresh message for each request, because Answer appends to repeated fields and would
        // otherwise carry over earlier results.
        Response response;
        Answer(request, *shared_, response);
        if (!stream->Write(response)) break;
      }
      return grpc::Status::OK;
    });
  }

 private:
  std::shared_ptr<ReflectionServices::Shared> shared_;
};

using V1Service =
    ReflectionService<grpc::reflection::v1::ServerReflection::Service, grpc::reflection::v1::ServerReflectionRequest,
                      grpc::reflection::v1::ServerReflectionResponse>;
using V1AlphaService = ReflectionService<grpc::reflection::v1alpha::ServerReflection::Service,
                                         grpc::reflection::v1alpha::ServerReflectionRequest,
                                         grpc::reflection::v1alpha::ServerReflectionResponse>;

}  // namespace

// Members are initialized in the order of their declaration. The header must keep shared_ first,
// because both services copy it here.
ReflectionServices::ReflectionServices(RecoveryHandler recovery)
    : shared_(std::make_shared<Shared>(std::move(recovery))),
      v1_(std::make_unique<V1Service>(shared_)),
      v1alpha_(std::make_unique<V1AlphaService>(shared_)) {}

// Defined here because the header only forward-declares grpc::Service, and deleting it through
// unique_ptr needs the complete type.
ReflectionServices::~ReflectionServices() = default;

void ReflectionServices::Register(grpc::ServerBuilder& builder) {
  builder.RegisterService(v1_.get());
  builder.RegisterService(v1alpha_.get());
  // The option takes effect during BuildAndStart, so Register has to be called before that.
  // Without it the services would still answer, but with an empty service list.
  builder.SetOption(std::make_unique<ServiceListOption>(shared_));
}

std::vector<std::string> ReflectionServices::ServiceNames() const {
  runtime::MutexLock lock(shared_->mu);
  return shared_->services;
}

}  // namespace orvane::backend::grpcplugin
