// The web page's files, compiled into relayd (generated from web/ by cmake/embed_files.cmake):
// nothing is read from disk or fetched at run time.
#pragma once

#include <cstddef>
#include <string_view>

namespace relayd {

struct WebAsset {
  const char* name;  // "index.html"
  const char* type;  // its Content-Type
  const unsigned char* data;
  std::size_t size;
};

// nullptr for a name that is not one of the files.
const WebAsset* FindWebAsset(std::string_view name);

}  // namespace relayd
