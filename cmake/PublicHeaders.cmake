# The kit's public API: the headers `cmake --install` puts under include/orvane-plugin-kit. Only
# these are installed; every other header of the kit's folders stays in the tree. Configuring
# checks that each listed header includes only listed ones and that every header of the kit's
# folders is either listed here or matches ORVANE_INTERNAL_HEADERS, so a new header is placed
# deliberately: add a public one to the list (sorted, one per line), an internal one to the
# patterns.

set(ORVANE_PUBLIC_HEADERS
  backend/admission.h
  backend/chunked.h
  backend/common.h
  backend/conversion.h
  backend/data.h
  backend/datasource/instance_provider.h
  backend/datasource/serve.h
  backend/diagnostics.h
  backend/error_source.h
  backend/handler_middleware.h
  backend/http_headers.h
  backend/httpclient/client.h
  backend/httpclient/metrics.h
  backend/httpclient/options.h
  backend/instancemgmt/expiring_cache.h
  backend/instancemgmt/instance_manager.h
  backend/instancemgmt/locker.h
  backend/instancemgmt/manual_timers.h
  backend/instancemgmt/read_mostly_mutex.h
  backend/instancemgmt/slot_table.h
  backend/instancemgmt/timers.h
  backend/json.h
  backend/log/default_logger.h
  backend/log/json_logger.h
  backend/log/log.h
  backend/profiling/http_server.h
  backend/profiling/setup.h
  backend/proxy/conn.h
  backend/proxy/proxy.h
  backend/proxy/resolver.h
  backend/proxy/socks5.h
  backend/proxy/tls.h
  backend/query/query_concurrently.h
  backend/query/query_router.h
  backend/request_json.h
  backend/resource.h
  backend/resource/router.h
  backend/serve/serve.h
  backend/status.h
  backend/stream.h
  backend/useragent/user_agent.h
  base/any.h
  base/context.h
  base/error.h
  base/no_destructor.h
  base/result.h
  base/scope_exit.h
  base/strings.h
  base/thread_annotations.h
  base/time.h
  base/unique_fd.h
  base/usage_fault.h
  config/orvane_cfg.h
  config/pem.h
  data/arrow_frame.h
  data/arrow_ipc.h
  data/arrow_reader.h
  data/arrow_table.h
  data/field.h
  data/field_config.h
  data/field_type.h
  data/frame.h
  data/frame_json.h
  data/frame_meta.h
  data/frame_type.h
  data/labels.h
  data/string_table.h
  data/vector.h
  deltaprof/builder.h
  deltaprof/delta.h
  deltaprof/gzip.h
  deltaprof/profilers.h
  deltaprof/profmap.h
  deltaprof/source.h
  deltaprof/standard.h
  experimental/featuretoggles/feature_toggles.h
  experimental/status/source.h
  json/any.h
  json/raw_message.h
  json/reader.h
  json/typed.h
  json/writer.h
  metrics/collector.h
  metrics/metric_family.h
  metrics/metrics.h
  metrics/names.h
  metrics/process_collector.h
  metrics/registry.h
  metrics/text_format.h
  runtime/alloc_sampler.h
  runtime/contention.h
  runtime/cpu_profiler.h
  runtime/mappings.h
  runtime/mutex.h
  runtime/profiling.h
  runtime/stack.h
  runtime/symbolizer.h
  runtime/threads.h
  runtime/trace.h
)

# Headers that stay in the tree (regular expressions over paths like "backend/serve/serve_services.h"):
# tests and their helpers, internals of a folder, the wire side that names gRPC and protobuf types
# (backend/wire/: the adapters, the conversions, the plugin kinds; the gRPC server's options and
# the service set of backend/serve/), the plugin-serving layer and abseil's contention hook.
set(ORVANE_INTERNAL_HEADERS
  "_test[^/]*\\.h$"
  "(^|/)test_util\\.h$"
  "(^|/)testdata/"
  "(^|/)testing/"
  "^json/internal/"
  "^data/internal/"
  "^backend/grpcplugin/"
  "^backend/wire/"
  "^backend/serve/default_grpc\\.h$"
  "^backend/serve/serve_services\\.h$"
  "^runtime/plain_mutex\\.h$"
  "^runtime/throw_site\\.h$"
  "^runtime/absl/")

# The folders whose headers are sorted into the two kinds above.
set(ORVANE_HEADER_FOLDERS base json metrics runtime data config experimental backend deltaprof)
