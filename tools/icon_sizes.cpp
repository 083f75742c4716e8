// Build-time tool: scales the application icon to the sizes installed into
// the hicolor icon theme, one PNG per size (OUTDIR/<size>.png).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Makes the sizes one by one in command-line order and stops at the first failure with status 1,
// so files written for earlier sizes stay in the output directory.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: icon-sizes icon.png outdir size...\n");
    return 2;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_file(argv[1], &error);
  if (icon == nullptr) {
    std::fprintf(stderr, "icon-sizes: %s\n", error->message);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    // atoi gives 0 for text that is not a number, so the lower bound rejects that too. The upper
    // bound prevents enlarging: a 256 pixel wide source allows 256 but refuses 512.
    if (size <= 0 || size > gdk_pixbuf_get_width(icon)) {
      std::fprintf(stderr, "icon-sizes: cannot make a %s pixel icon\n", argv[i]);
      return 1;
    }
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER);
    const std::string out = std::string(argv[2]) + "/" + std::to_string(size) + ".png";
    // A failed scale leaves error unset, hence the fallback text below.
    if (scaled == nullptr || !gdk_pixbuf_save(scaled, out.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "icon-sizes: %s: %s\n", out.c_str(), error != nullptr ? error->message : "cannot scale");
      return 1;
    }
  }
  return 0;
}
