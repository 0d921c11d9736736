// The drawing target of a reader: the book window, the print job, or an in-memory target in
// tests.
#pragma once

#include "reader/kithost/Surface.h"

class TMRVU_ISurfaceProxy {
 public:
  virtual ~TMRVU_ISurfaceProxy() = default;
  // The target can be drawn into.
  virtual bool IsViewValid() = 0;
  // The view rectangle, origin (0, 0); false when there is none.
  virtual bool GetViewRect(TMRVP_Rect& rect) = 0;
  // An area of the view needs repainting.
  virtual void InvalidateArea(const TMRVP_Rect& rect) = 0;
  // Show the current page image again (overlays changed).
  virtual void ScheduleRedraw() = 0;
  // Render the page image again (the kit asked for a repaint).
  virtual void ScheduleRender() = 0;
  // Rebuild the drawing surface for the current view size.
  virtual void ResetSurface() = 0;
  virtual void ReleaseSurface() = 0;
};
