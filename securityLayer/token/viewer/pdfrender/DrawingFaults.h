// Whether the renderer failed to draw something since the last reset. The
// page renderer leaves out, without a word, an image, a mask, a soft mask or
// a pattern whose surface it cannot make (a picture wider or taller than the
// largest surface, for one): it checks the surface's status and goes on with
// the rest of the page. The render program's own definitions of the drawing
// library's functions that make surfaces and report their status
// (DrawingFaults.cpp) take the library's place for the page renderer too and
// note every error they see, so that such a page fails instead.
#pragma once

namespace pdfrender {

// Looks up the drawing library's own functions; false when one is missing.
// Called once before any drawing.
bool WatchDrawing();

// Forgets the errors seen so far.
void ResetDrawingFaults();

// True when an error was seen since ResetDrawingFaults.
bool DrawingFailed();

}  // namespace pdfrender
