#pragma once
// Owns memory from malloc, strdup and the like: free() when the owner goes (null is fine). For
// buffers that cross the C edge, where the caller frees with free().
#include <cstdlib>
#include <memory>

namespace addons {

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using malloc_ptr = std::unique_ptr<T, FreeDeleter>;

}  // namespace addons
