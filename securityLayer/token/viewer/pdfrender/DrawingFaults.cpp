// The drawing library's functions that make surfaces and report a status,
// defined here so that they take the library's place for every caller in
// the render program (the page renderer included). Each hands the call to
// the library's own function and notes an error status (DrawingFaults.h).
#include "securityLayer/token/viewer/pdfrender/DrawingFaults.h"

#include <cairo.h>

#include <atomic>

#include "securityLayer/token/viewer/pdfrender/NextDefinition.h"

namespace {

// Set by any error status noted and cleared only by ResetDrawingFaults; one error therefore stays
// until the next reset, however many successes follow.
std::atomic<bool> failed{false};

using SurfaceStatus = cairo_status_t (*)(cairo_surface_t*);
using PatternStatus = cairo_status_t (*)(cairo_pattern_t*);
using ContextStatus = cairo_status_t (*)(cairo_t*);
using ImageSurfaceCreate = cairo_surface_t* (*)(cairo_format_t, int, int);
using SimilarSurfaceCreate = cairo_surface_t* (*)(cairo_surface_t*, cairo_content_t, int, int);
using PatternForSurface = cairo_pattern_t* (*)(cairo_surface_t*);
using ContextCreate = cairo_t* (*)(cairo_surface_t*);

// The library's own definitions, filled by WatchDrawing; every wrapper below calls through these,
// so WatchDrawing must have returned true before any drawing.
struct Library {
    SurfaceStatus surfaceStatus = nullptr;
    PatternStatus patternStatus = nullptr;
    ContextStatus contextStatus = nullptr;
    ImageSurfaceCreate imageSurfaceCreate = nullptr;
    SimilarSurfaceCreate similarSurfaceCreate = nullptr;
    PatternForSurface patternForSurface = nullptr;
    ContextCreate contextCreate = nullptr;
};

// A function-local static, so the table exists whenever a wrapper is first called, whatever the
// order of static initialization.
Library& Own()
{
    static Library library;
    return library;
}

// Hands the status back unchanged, so callers see exactly what the library said; only a
// non-success status touches the flag.
cairo_status_t Noted(cairo_status_t status)
{
    if (status != CAIRO_STATUS_SUCCESS)
        failed = true;
    return status;
}

}  // namespace

namespace pdfrender {

bool WatchDrawing()
{
    Library& own = Own();
    // The && chain stops at the first name not found, leaving the later fields null.
    return FindNextDefinition(own.surfaceStatus, "cairo_surface_status") &&
           FindNextDefinition(own.patternStatus, "cairo_pattern_status") &&
           FindNextDefinition(own.contextStatus, "cairo_status") &&
           FindNextDefinition(own.imageSurfaceCreate, "cairo_image_surface_create") &&
           FindNextDefinition(own.similarSurfaceCreate, "cairo_surface_create_similar") &&
           FindNextDefinition(own.patternForSurface, "cairo_pattern_create_for_surface") &&
           FindNextDefinition(own.contextCreate, "cairo_create");
}

void ResetDrawingFaults()
{
    failed = false;
}

bool DrawingFailed()
{
    return failed;
}

}  // namespace pdfrender

extern "C" {

// The status queries note too, so the page renderer's own checks of a surface or pattern count as
// well.
cairo_status_t cairo_surface_status(cairo_surface_t* surface)
{
    return Noted(Own().surfaceStatus(surface));
}

cairo_status_t cairo_pattern_status(cairo_pattern_t* pattern)
{
    return Noted(Own().patternStatus(pattern));
}

cairo_status_t cairo_status(cairo_t* cr)
{
    return Noted(Own().contextStatus(cr));
}

cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int width, int height)
{
    // Cairo returns an object in an error state rather than null when creation fails, so asking
    // its status catches a surface too large to make.
    cairo_surface_t* surface = Own().imageSurfaceCreate(format, width, height);
    Noted(Own().surfaceStatus(surface));
    return surface;
}

cairo_surface_t* cairo_surface_create_similar(cairo_surface_t* other, cairo_content_t content, int width, int height)
{
    cairo_surface_t* surface = Own().similarSurfaceCreate(other, content, width, height);
    Noted(Own().surfaceStatus(surface));
    return surface;
}

cairo_pattern_t* cairo_pattern_create_for_surface(cairo_surface_t* surface)
{
    cairo_pattern_t* pattern = Own().patternForSurface(surface);
    Noted(Own().patternStatus(pattern));
    return pattern;
}

cairo_t* cairo_create(cairo_surface_t* target)
{
    // Checked through the library's own status function, so the error is noted once here and not
    // again by a wrapper.
    cairo_t* cr = Own().contextCreate(target);
    Noted(Own().contextStatus(cr));
    return cr;
}

}  // extern "C"
