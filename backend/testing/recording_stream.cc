#include "backend/testing/recording_stream.h"

namespace orvane::backend::testing {

template class RecordingStream<pluginv2::CallResourceResponse>;
template class RecordingStream<pluginv2::StreamPacket>;
template class RecordingStream<pluginv2::QueryChunkedDataResponse>;

}  // namespace orvane::backend::testing
