#pragma once
// Images made by hand for tests, without the image library.
#include <string>

namespace uploader::internal::testsupport {

// An uncompressed 24-bit bitmap of w x h pixels with a gradient in it.
std::string Bitmap(int w, int h);

}  // namespace uploader::internal::testsupport
