#include "agent/keys/gnome_input_sources_linux.h"

#include <gio/gio.h>

#include <algorithm>
#include <mutex>

#include "base/library.h"

namespace agent {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.input-sources";
// Layouts per keymap GNOME Shell builds, one group of four kept for its menus' language.
constexpr size_t kLayoutsPerKeymap = 3;

struct GSettingsLib {
  decltype(&g_settings_schema_source_get_default) sourceDefault;
  decltype(&g_settings_schema_source_lookup) lookup;
  decltype(&g_settings_schema_unref) schemaUnref;
  decltype(&g_settings_new_full) settingsNew;
  decltype(&g_settings_get_value) getValue;
  decltype(&g_variant_n_children) nChildren;
  decltype(&g_variant_get_child_value) child;
  decltype(&g_variant_get_string) getString;
  decltype(&g_variant_unref) variantUnref;
};

base::Error fill(GSettingsLib* g) {
  return base::loadLibrary("libgio-2.0.so.0", "libglib2.0-0",
                           {{"g_settings_schema_source_get_default", &g->sourceDefault},
                            {"g_settings_schema_source_lookup", &g->lookup},
                            {"g_settings_schema_unref", &g->schemaUnref},
                            {"g_settings_new_full", &g->settingsNew},
                            {"g_settings_get_value", &g->getValue},
                            {"g_variant_n_children", &g->nChildren},
                            {"g_variant_get_child_value", &g->child},
                            {"g_variant_get_string", &g->getString},
                            {"g_variant_unref", &g->variantUnref}});
}

// An a(ss) list.
std::vector<InputSource> readSources(const GSettingsLib& g, GSettings* s, const char* key) {
  std::vector<InputSource> out;
  GVariant* v = g.getValue(s, key);
  if (!v) return out;
  for (gsize i = 0, n = g.nChildren(v); i < n; i++) {
    GVariant* pair = g.child(v, i);
    GVariant* type = g.child(pair, 0);
    GVariant* id = g.child(pair, 1);
    out.emplace_back(g.getString(type, nullptr), g.getString(id, nullptr));
    g.variantUnref(id);
    g.variantUnref(type);
    g.variantUnref(pair);
  }
  g.variantUnref(v);
  return out;
}

}  // namespace

int activeSourceGroup(const std::vector<InputSource>& sources,
                      const std::vector<InputSource>& mru) {
  std::vector<InputSource> layouts;
  for (const auto& s : sources)
    if (s.first == "xkb" && std::find(layouts.begin(), layouts.end(), s) == layouts.end())
      layouts.push_back(s);
  if (layouts.empty()) return -1;
  // Until a source is used, the first is the active one.
  InputSource active = mru.empty() ? sources.front() : mru.front();
  auto at = std::find(layouts.begin(), layouts.end(), active);
  if (at == layouts.end()) return -1;
  return static_cast<int>((at - layouts.begin()) % kLayoutsPerKeymap);
}

int gnomeActiveGroup() {
  static const base::LibraryTable<GSettingsLib> table(fill);
  static std::mutex mu;
  static GSettings* settings = nullptr;
  static bool looked = false;
  const GSettingsLib* g;
  if (table.get(&g)) return -1;
  std::lock_guard<std::mutex> l(mu);
  if (!looked) {
    // Only where the schema is installed: GSettings ends the process on a missing one.
    looked = true;
    GSettingsSchemaSource* src = g->sourceDefault();
    GSettingsSchema* schema = src ? g->lookup(src, kSchema, TRUE) : nullptr;
    if (schema) {
      settings = g->settingsNew(schema, nullptr, nullptr);
      g->schemaUnref(schema);
    }
  }
  if (!settings) return -1;
  // Each read is the store's value now (dconf's reads need no main loop).
  return activeSourceGroup(readSources(*g, settings, "sources"),
                           readSources(*g, settings, "mru-sources"));
}

}  // namespace agent
