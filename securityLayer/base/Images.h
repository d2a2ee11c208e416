// AppImages: the process-wide set of nine pictures of tessera and its window
// icon. Slot 3 (a copy of slot 2) is the 32 x 32 window icon of the dialogs,
// slot 4 the 70 x 57 picture of the card selection dialog.
#pragma once

#include <array>
#include <cstddef>

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>

// A picture from the bytes of a PNG file (the PNG handler is installed when
// missing); a blank bitmap of fallbackWidth x fallbackHeight when the bytes
// are no PNG picture. GUI thread only.
wxBitmap BitmapFromPng(const unsigned char* png, size_t size, int fallbackWidth, int fallbackHeight);

class AppImages {
public:
    static constexpr size_t COUNT = 9;
    static constexpr size_t WINDOW_ICON = 3;
    static constexpr size_t CARD_PICTURE = 4;

    // Creates and decodes the set on the first call (GUI thread, after the
    // toolkit's image handlers are installed).
    static AppImages* getHandle();
    // Deletes the set; the exit handler calls it before the toolkit shuts down.
    static void Destroy();
    static bool Exists();

    // The picture of a slot; an invalid bitmap for a slot out of range.
    wxBitmap GetBitmap(size_t slot) const;
    // The picture of a slot as an icon (slots 2 and 3 are icons).
    wxIcon GetIcon(size_t slot) const;
    // The decoded image of a slot (same size as the bitmap).
    const wxImage& GetImage(size_t slot) const;

    AppImages(const AppImages&) = delete;
    AppImages& operator=(const AppImages&) = delete;

private:
    AppImages();
    ~AppImages() = default;

    std::array<wxImage, COUNT> images;
    std::array<wxBitmap, COUNT> bitmaps;
    wxIcon icon;
};
