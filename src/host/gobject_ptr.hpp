#pragma once

// A move-only owner of one GObject reference, for references that outlive a
// single scope (members, values handed from one callback to the next) and for
// types GLib gives no g_autoptr cleanup. Plain locals use g_autoptr.
// Wrap only a reference the caller owns ("transfer full"); a widget owned by
// its container or a "transfer none" return is never wrapped.

#include <glib-object.h>

#include <memory>

namespace host {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller owns.
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

}  // namespace host
