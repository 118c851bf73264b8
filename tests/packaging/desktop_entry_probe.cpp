// Resolves a desktop entry the way a desktop does: finds the entry by its id in the data folders,
// its program on PATH, and its icon in the icon theme at each size given. Prints key=value lines;
// exits 1 when the entry is not found.
//
//   desktop_entry_probe tech.ostvik.quendra.desktop 32 128 256

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DESKTOP-ID [SIZE...]\n", argv[0]);
    return 2;
  }
  gtk_init(nullptr, nullptr);
  GDesktopAppInfo* entry = g_desktop_app_info_new(argv[1]);
  if (!entry) {
    std::printf("entry=\n");
    return 1;
  }
  GAppInfo* app = G_APP_INFO(entry);
  std::printf("entry=%s\n", g_desktop_app_info_get_filename(entry));
  std::printf("name=%s\n", g_app_info_get_name(app));
  gchar* program = g_find_program_in_path(g_app_info_get_executable(app));
  std::printf("program=%s\n", program ? program : "");
  g_free(program);
  GIcon* icon = g_app_info_get_icon(app);
  gchar* icon_name = icon ? g_icon_to_string(icon) : nullptr;
  std::printf("icon=%s\n", icon_name ? icon_name : "");
  g_free(icon_name);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    GtkIconInfo* found = icon ? gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, size, GtkIconLookupFlags(0)) : nullptr;
    std::printf("icon%d=%s\n", size, found ? gtk_icon_info_get_filename(found) : "");
    if (found) g_object_unref(found);
  }
  g_object_unref(entry);
  return 0;
}
