/*
 * Reads the subtitle settings through a nested reader and hands its error to the request's own
 * reader.
 */
#include "export/request_fields.h"

namespace q {

SubtitleSettings readSubtitleSettings(RequestReader& r) {
  RequestReader s(r.object("subtitle"), r.where() + "subtitle.");
  SubtitleSettings out;
  out.subtitleMode = s.text("subtitleMode");
  out.maskHeight = s.integer("maskHeight");
  out.maskAuto = s.integer("maskAuto");
  out.videoZoomExtra = s.integer("videoZoomExtra");
  out.fontColor = s.text("fontColor");
  out.strokeColor = s.text("strokeColor");
  out.fontSize = s.integer("fontSize");
  out.bottomOffset = s.integer("bottomOffset");
  out.previewRefHeight = s.integer("previewRefHeight");
  // Without this, a caller that checks `r` alone would miss a bad subtitle field.
  if (!s.ok()) r.fail(s.error());
  return out;
}

}  // namespace q
