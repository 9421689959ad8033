#pragma once
// RAII owners for cairo and pango handles: one named deleter per type, used with unique_ptr, for
// every folder that draws (engine/image, engine/probe, workspace). Header only; a target that
// includes it links zezido_dep::cairo (cairo, pango and pangocairo).

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>

namespace zezido {

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
struct CairoDeleter {
  void operator()(cairo_t* context) const noexcept { cairo_destroy(context); }
};
// Pango's font maps, contexts and layouts are GObjects.
struct GObjectDeleter {
  void operator()(void* object) const noexcept {
    if (object) g_object_unref(object);
  }
};
struct PangoFontDescriptionDeleter {
  void operator()(PangoFontDescription* font) const noexcept { pango_font_description_free(font); }
};

using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using PangoFontMapPtr = std::unique_ptr<PangoFontMap, GObjectDeleter>;
using PangoContextPtr = std::unique_ptr<PangoContext, GObjectDeleter>;
using PangoLayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;
using PangoFontDescriptionPtr = std::unique_ptr<PangoFontDescription, PangoFontDescriptionDeleter>;

// A layout for drawing text into `cairo`, on a font map of its own rather than pango's per-thread
// default, which would live (and hold its fonts) until the thread ends: text is drawn on pool
// threads. Members are destroyed layout first, font map last.
struct TextLayout {
  PangoFontMapPtr fontMap;
  PangoContextPtr context;
  PangoLayoutPtr layout;
};
inline TextLayout makeTextLayout(cairo_t* cairo) {
  TextLayout text;
  text.fontMap.reset(pango_cairo_font_map_new());
  text.context.reset(pango_font_map_create_context(text.fontMap.get()));
  pango_cairo_update_context(cairo, text.context.get());
  text.layout.reset(pango_layout_new(text.context.get()));
  return text;
}

inline PangoFontDescriptionPtr makeFontDescription() {
  return PangoFontDescriptionPtr(pango_font_description_new());
}

}  // namespace zezido
