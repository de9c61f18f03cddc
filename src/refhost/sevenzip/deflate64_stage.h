// The Deflate64 coder (method 04 01 09) as a stage of the folder decoder,
// over the decoder of deflate64_decoder.h.
#pragma once

#include <memory>

#include "refhost/sevenzip/coder_stage.h"

namespace refhost {

bool MakeDeflate64Stage(StageSetup&& setup, std::unique_ptr<ByteSource>* stage, Diagnostic* failure);

}  // namespace refhost
