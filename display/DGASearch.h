/*
 * DGASearch.h --
 *
 *    The parts of direct video that need no X server: the search for the
 *    visible screen inside a raw frame-buffer mapping, and the choice of
 *    a host video mode (a VidMode mode line or a DGA 2 mode) for a guest
 *    screen.  The X display information module feeds them what the
 *    server reports and acts on the answers.
 */
#ifndef DISPLAY_DGASEARCH_H
#define DISPLAY_DGASEARCH_H

#include <cstdint>

/* One VidMode mode line: the visible size and the mode's flags. */
struct XInfoModeLine {
   int32_t hsize, vsize;
   uint32_t flags;
};

/* One DGA 2 mode as the server lists it. */
struct DGAHostMode {
   int32_t num; // the server's mode number (above 0)
   uint32_t flags;
   int32_t imageWidth, imageHeight;
   int32_t bytesPerScanline;
   int32_t depth, bitsPerPixel;
   int32_t viewportWidth, viewportHeight;
};

/* DGA 2 mode flags. */
enum : uint32_t {
   DGA2_MODE_SOLID_FILL = 0x2,
   DGA2_MODE_BLIT = 0x4,
   DGA2_MODE_PIXMAP = 0x10,
};

/*
 * What the search compares: the first `lineBytes` bytes (w pixels) of
 * `rows` screen rows, starting at `firstRow` and stepping by 509 modulo
 * h, at every offset 0 .. range-1 of the mapping.
 */
struct DGASearchGeometry {
   uint32_t bytesPP;
   uint32_t w, h;
   uint32_t lineBytes;
   uint32_t rows;
   uint32_t firstRow;
   uint64_t range; // number of candidate offsets (0 .. range - 1)
};

/* Geometry for a screen of width x height at bpp bits per pixel whose
 * lines lie pitch bytes apart in memSize bytes; false when the screen
 * cannot fit (or bpp is not a whole number of bytes). */
bool DGASearch_Geometry(uint32_t bpp, uint32_t width, uint32_t height, uint32_t pitch,
                        uint64_t memSize, DGASearchGeometry *g);

/* Reads lineBytes bytes of screen row `row` from x 0 as the server sees
 * it; false when the read failed. */
typedef bool (*DGASearchRowReader)(void *ctx, uint32_t row, uint8_t *out);

enum DGASearchResult {
   DGA_SEARCH_FOUND,
   DGA_SEARCH_NOT_FOUND,
   DGA_SEARCH_READ_FAILED, // a verifying row could not be read
};

/*
 * Scans the mapping for the screen: a rolling 32-byte hash of the
 * mapping from row firstRow's start is matched against the hash of that
 * row as read from the server, and every hit is compared byte for byte
 * and verified against the other rows.  The first offset whose rows all
 * match is stored in *offset.  The reader is asked for each row at most
 * once.
 */
DGASearchResult DGASearch_Scan(const uint8_t *mapping, uint32_t pitch, const DGASearchGeometry &g,
                               DGASearchRowReader reader, void *ctx, uint64_t *offset);

/*
 * The mode line for a guest of width x height: the first exact fit, else
 * the one with the least (hsize - width) + (vsize - height) among those
 * at least as large in both directions (earlier lines win ties), else 0.  The caller checks
 * that the answer really holds the guest.
 */
int DGASearch_ChooseModeLine(const XInfoModeLine *lines, int count, int width, int height);

/*
 * The DGA 2 mode for a guest of width x height: among the modes of that
 * depth and bits per pixel whose viewport holds the guest, the one with
 * the least surplus (earlier modes win ties); -1 when none fits.
 */
int DGASearch_ChooseDGA2Mode(const DGAHostMode *modes, int count, int width, int height, int depth,
                             int bitsPerPixel);

#endif // DISPLAY_DGASEARCH_H
