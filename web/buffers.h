#pragma once
#include <string>

namespace velmord::web {

// Response bodies of pages and text files are large (a data page of many tags is a megabyte);
// their buffers are reused instead of being allocated and faulted in for every request.
std::string take_buffer();
// The same, but keeping the old contents: for writers that overwrite from the start and cut the
// size at the end, which spares clearing a megabyte before every write.
std::string take_dirty_buffer();
void give_back_buffer(std::string&& buffer);

}  // namespace velmord::web
