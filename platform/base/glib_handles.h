#pragma once
// Owners of what GLib hands out: a string from g_strdup, g_try_malloc and their kin is freed with
// g_free, an error with g_error_free, when its owner goes (null is fine). Include only where GLib
// is linked.
#include <glib.h>

#include <memory>

namespace addons {

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace addons
