/*
** The host's notice channel: the one way the data layer tells a user something while it works
** for them, since it never prints itself.  The host (cfgtool, a server) registers one function
** for the whole process.
*/
#include "platform/platform_private.h"

#include <atomic>

namespace {

std::atomic<platform_notice_fn> g_notice{nullptr};

}  // namespace

void platform_set_notice(platform_notice_fn fn) { g_notice.store(fn); }

void platform_notice(const char *text) {
  platform_notice_fn fn = g_notice.load();
  if (fn != nullptr && text != nullptr) fn(text);
}
