// Helpers of the product content download (Product::Download).
#pragma once

#include <string>

namespace TMClient {

// The extension of the content file named by a download address, dot included: taken from the
// address's path only (query and fragment are not part of the name); ".epub" when the last
// path segment has no dot.
std::string ContentFileExtension(const std::string& url);

// The host (and port) of an http(s) address; empty for anything else.
std::string UrlHost(const std::string& url);

}  // namespace TMClient
