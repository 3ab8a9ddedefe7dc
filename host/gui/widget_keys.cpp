// The key, fader, knob, picture and frame widgets: procedures and constructors.
//
// Class data lives in the window record's zeroed tail (Gui_CreateWnd's data_size), so every
// class-data type here is a plain aggregate of integers and pointers. Only the knob owns memory
// there (two pictures), released on GuiMsg_Destroy, which the tree sends before it frees the
// record.
//
// After a notification the parent's hook may have destroyed the widget, so the procedures
// resolve the handle again before they touch the class data.
#include "host/gui/widget_keys.h"

#include <algorithm>
#include <cstdint>

#include "host/gui/draw.h"
#include "host/gui/img.h"

namespace {

// Gui_DrawImage flags: restore what lies behind, then blend by the picture's alpha.
constexpr uint32_t kRestore = 1, kBlend = 2;

// Cell offsets come from script values: the product wraps in 32 bits rather than overflowing.
int32_t Mul32(int32_t a, int32_t b) {
    // Signed overflow is undefined in C++, so the multiplication is done unsigned; 65536 * 65537,
    // for example, comes out as 65536.
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

template <typename T>
T* DataOf(GuiHandle handle) {
    // The cast is unchecked: T must be the class data of the window's own procedure. The result
    // can be null, which the procedures test on entry and again after a notification.
    return static_cast<T*>(Gui_GetWndData(handle));
}

// Packs kind into the upper half of the hook's first word and number into the lower half. Without
// the mask a negative number would overwrite the kind: -1 travels as 0xFFFF. A widget without a
// parent reports nothing.
void Notify(GuiHandle handle, uint32_t kind, int32_t number, uint32_t value) {
    const GuiHandle parent = Gui_GetParent(handle);
    if (parent == 0) return;
    Gui_QueryHook(parent, kind << 16 | (static_cast<uint32_t>(number) & 0xFFFFu), value);
}

// ---- key ----

struct KeyData {
    // Comes from Img_Get and is not freed by KeyProc; null leaves a key that works but draws
    // nothing.
    Img* image;
    bool hover;
    bool pressed;
    bool led;
    // One cell is as large as the window; the picture is a grid of three columns (idle, hover,
    // pressed) by two rows (led off, led on).
    int32_t cell_w, cell_h;
    // Sent with each notification; a negative number makes the key ignore the mouse.
    int32_t number;
};

void KeyDraw(GuiHandle handle, const KeyData* key) {
    if (key->image == nullptr) return;
    // Pressed wins over hover. With 40 × 30 cells, a pressed key with its led on is taken from
    // (80, 30), whether or not the pointer is over it.
    const int32_t column = key->pressed ? 2 : key->hover ? 1 : 0;
    const int32_t row = key->led ? 1 : 0;
    Gui_DrawImage(handle, key->image, 0, 0, column * key->cell_w, row * key->cell_h, key->cell_w,
                  key->cell_h, kRestore | kBlend);
}

// Reports the key's new pressed state, then (if the hook left the key alive) shows it.
void KeyChange(GuiHandle handle, KeyData* key, bool pressed) {
    // The hook runs while the stored state is still the old one; the new state is written only
    // afterwards, through a freshly fetched pointer.
    Notify(handle, kGuiNotifyKey, key->number, pressed ? 1 : 0);
    key = DataOf<KeyData>(handle);
    if (key == nullptr) return;
    key->pressed = pressed;
    KeyDraw(handle, key);
}

int32_t KeyProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t, uint32_t) {
    KeyData* key = DataOf<KeyData>(handle);
    if (key == nullptr) return 0;
    if (msg == GuiMsg_Paint) {
        KeyDraw(handle, key);
        return 0;
    }
    if (msg == GuiMsg_KeyLed) {
        const bool on = p1 != 0;
        // Setting the led to the state it already has costs no redraw.
        if (on != key->led) {
            key->led = on;
            KeyDraw(handle, key);
        }
        return 0;
    }
    // Painting and the led are handled above this test, so a key with a negative number still
    // shows its state but takes no presses and no hover.
    if (key->number < 0) return 0;
    switch (msg) {
        case GuiMsg_LeftDown:
            // After a right-button latch the key is already pressed, so a left press reports
            // nothing and the left release that follows reports 0 and unlatches it.
            if (!key->pressed) KeyChange(handle, key, true);
            break;
        case GuiMsg_LeftUp:
            if (key->pressed) KeyChange(handle, key, false);
            break;
        case GuiMsg_RightUp:
            // The right button toggles: a latching press for the operator.
            KeyChange(handle, key, !key->pressed);
            break;
        case GuiMsg_Enter:
            if (!key->hover) {
                key->hover = true;
                KeyDraw(handle, key);
            }
            break;
        case GuiMsg_Leave:
            if (key->hover) {
                key->hover = false;
                KeyDraw(handle, key);
            }
            break;
        default:
            break;
    }
    return 0;
}

// ---- fader ----

struct FaderData {
    // Borrowed from Img_Get; null until GuiFader_New has filled in the record.
    Img* knob;
    bool dragging;
    int32_t knob_h;
    // The largest knob_top: the knob's top edge moves between 0 (position 65535) and travel
    // (position 0).
    int32_t travel;
    int32_t knob_top;
    // Distance from the knob's top edge to the point where it was grabbed, kept during the drag so
    // that the knob does not shift under the pointer.
    int32_t drag_offset;
    int32_t number;
    uint16_t position;
};

int32_t FaderProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    FaderData* fader = DataOf<FaderData>(handle);
    if (fader == nullptr) return 0;
    switch (msg) {
        case GuiMsg_Paint:
            if (fader->knob == nullptr) break;  // still being made, or refused
            Gui_DrawImage(handle, fader->knob, 0, fader->knob_top, 0, 0, fader->knob->width,
                          fader->knob_h, kBlend);
            break;
        case GuiMsg_LeftDown: {
            // Only a press on the knob itself grabs it: the knob never jumps to the pointer.
            const int64_t y = static_cast<int32_t>(p2);
            if (fader->knob_top <= y && y <= int64_t{fader->knob_top} + fader->knob_h) {
                fader->drag_offset = static_cast<int32_t>(y - fader->knob_top);
                fader->dragging = true;
            }
            break;
        }
        case GuiMsg_LeftUp:
            fader->dragging = false;
            break;
        case GuiMsg_Move: {
            if (!fader->dragging) break;
            // The subtraction is done in 64 bits so that extreme coordinates cannot overflow; the
            // clamp then holds the knob on its track however far the pointer strays.
            const int64_t top = std::clamp<int64_t>(
                int64_t{static_cast<int32_t>(p2)} - fader->drag_offset, 0, fader->travel);
            fader->knob_top = static_cast<int32_t>(top);
            // With no travel there is no position to work out, and the division below would be by
            // zero.
            if (fader->travel == 0) break;
            // The top of the track is full scale. With travel 200 and top 50, 50 * 65535 / 200
            // truncates to 16383, which gives position 49152; top 200 gives 0.
            const auto position = static_cast<uint16_t>(65535 - (top * 65535) / fader->travel);
            if (position == fader->position) break;
            fader->position = position;
            Notify(handle, kGuiNotifyFader, fader->number, position);
            // Position and knob_top are stored before the hook runs and not written after it, so a
            // GuiMsg_FaderSetPos sent by the hook keeps its effect. Only the window's survival
            // needs checking here.
            if (DataOf<FaderData>(handle) != nullptr) Gui_RefreshWnd(handle);
            break;
        }
        case GuiMsg_FaderSetPos: {
            // Sets the position without notifying the parent, so a hook may send this message
            // without calling itself again. p1 is read as signed: negative values become 0, values
            // above 65535 full scale.
            const int64_t position = std::clamp<int64_t>(static_cast<int32_t>(p1), 0, 65535);
            fader->position = static_cast<uint16_t>(position);
            // The inverse of the formula in GuiMsg_Move, also truncating: position 32768 with
            // travel 200 gives row 99.
            fader->knob_top = static_cast<int32_t>(((65535 - position) * fader->travel) / 65535);
            Gui_RefreshWnd(handle);
            break;
        }
        default:
            break;
    }
    return 0;
}

// ---- knob ----

struct KnobData {
    // The rotated result, kept so that GuiMsg_Paint can show it again without rotating.
    Img* rendered;  // owned
    // The unrotated copy of the chosen artwork cell, the source of every rotation.
    Img* cell;      // owned
    // Borrowed from Img_Get, so GuiMsg_Destroy leaves it alone.
    const Img* artwork;
    int32_t w, h;
    float angle;
    int32_t column, row;
};

void KnobRender(GuiHandle handle, const KnobData* knob) {
    if (knob->rendered == nullptr || knob->artwork == nullptr) return;
    // Each rotation starts from the untouched cell, not from the previous result, so losses do not
    // add up over many angle changes.
    Draw_Rotate(knob->cell, knob->rendered, knob->angle);
    Gui_DrawImage(handle, knob->rendered, 0, 0, 0, 0, knob->w, knob->h, kRestore | kBlend);
}

int32_t KnobProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t) {
    KnobData* knob = DataOf<KnobData>(handle);
    if (knob == nullptr) return 0;
    switch (msg) {
        case GuiMsg_Paint:
            if (knob->rendered != nullptr && knob->artwork != nullptr)
                Gui_DrawImage(handle, knob->rendered, 0, 0, 0, 0, knob->w, knob->h,
                              kRestore | kBlend);
            break;
        case GuiMsg_KnobAngle: {
            // p1 carries signed tenths: 455 means 45.5 and -450 means -45.0. The cast to int32_t
            // must come before the one to float, or negative angles would turn into huge positive
            // ones.
            const float angle = static_cast<float>(static_cast<int32_t>(p1)) / 10.0f;
            if (angle != knob->angle) {
                knob->angle = angle;
                KnobRender(handle, knob);
            }
            break;
        }
        case GuiMsg_KnobCell: {
            // A negative index keeps the current one, so p1 = -1 with p2 = 2 changes only the row.
            const int32_t column =
                static_cast<int32_t>(p1) < 0 ? knob->column : static_cast<int32_t>(p1);
            const int32_t row = static_cast<int32_t>(p2) < 0 ? knob->row : static_cast<int32_t>(p2);
            if (column == knob->column && row == knob->row) break;
            // The cell must be replaced before KnobRender, which rotates whatever it holds. Column
            // 3 of a 64-wide knob is copied from x = 192.
            if (knob->cell != nullptr && knob->artwork != nullptr)
                Draw_Copy(knob->cell, 0, 0, knob->artwork, Mul32(column, knob->w),
                          Mul32(row, knob->h), knob->w, knob->h);
            knob->column = column;
            knob->row = row;
            KnobRender(handle, knob);
            break;
        }
        case GuiMsg_Destroy:
            Img_Free(knob->rendered);
            Img_Free(knob->cell);
            // With the pointers cleared, a message that still reaches the record draws nothing and
            // cannot touch the freed pictures.
            knob->rendered = nullptr;
            knob->cell = nullptr;
            break;
        default:
            break;
    }
    return 0;
}

// ---- picture ----

struct PictureData {
    // Cell size in pixels, equal to the window size; it turns a column and row into a background
    // offset.
    int32_t cell_w, cell_h;
    Img* image;
    int32_t column, row;
};

// There is no paint case: the picture is the window's background, and choosing a cell only moves
// the background's offset.
int32_t PictureProc(GuiHandle handle, uint32_t msg, uint32_t p1, uint32_t p2, uint32_t p3) {
    PictureData* picture = DataOf<PictureData>(handle);
    if (picture == nullptr) return 0;
    switch (msg) {
        case GuiMsg_PicCell: {
            const int32_t column =
                static_cast<int32_t>(p1) < 0 ? picture->column : static_cast<int32_t>(p1);
            const int32_t row =
                static_cast<int32_t>(p2) < 0 ? picture->row : static_cast<int32_t>(p2);
            if (column == picture->column && row == picture->row) break;
            picture->column = column;
            picture->row = row;
            // With 32 × 32 cells, column 2 and row 1 give the offset (64, 32).
            Gui_SetBgOffset(handle, Mul32(column, picture->cell_w), Mul32(row, picture->cell_h));
            break;
        }
        case GuiMsg_PicImage:
            // Only the null name fits in 32 bits (GuiPicture_SetImage carries the others).
            if (p3 == 0) GuiPicture_SetImage(handle, nullptr);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace

GuiHandle GuiKey_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                     const char* image, int32_t number) {
    const GuiHandle handle =
        Gui_CreateWnd(parent, "key", x, y, w, h, sizeof(KeyData), &KeyProc, nullptr);
    if (handle == 0) return 0;
    Gui_SetInput(handle, true);
    KeyData* key = DataOf<KeyData>(handle);
    key->image = Img_Get(image);
    key->cell_w = w;
    key->cell_h = h;
    key->number = number;
    KeyDraw(handle, key);
    return handle;
}

GuiHandle GuiFader_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                       const char* knob_image, int32_t number) {
    const GuiHandle handle =
        Gui_CreateWnd(parent, "fader", x, y, w, h, sizeof(FaderData), &FaderProc, nullptr);
    if (handle == 0) return 0;
    Img* knob = Img_Get(knob_image);
    if (knob == nullptr) {
        // The class data is still all zeros here, so FaderProc meets a null knob if a message
        // arrives during the teardown.
        Gui_DestroyWnd(handle);
        return 0;
    }
    Gui_SetInput(handle, true);
    FaderData* fader = DataOf<FaderData>(handle);
    fader->knob = knob;
    fader->knob_h = knob->height;
    // A knob taller than the window has nowhere to go: no travel rather than a negative one.
    fader->travel = std::max(0, h - knob->height);
    // Matches position 0: the fader starts at the bottom of its track, and the parent is not
    // notified.
    fader->knob_top = fader->travel;
    fader->number = number;
    fader->position = 0;
    Gui_DrawImage(handle, knob, 0, fader->knob_top, 0, 0, knob->width, fader->knob_h,
                  kRestore | kBlend);
    return handle;
}

GuiHandle GuiKnob_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                      const char* artwork) {
    const GuiHandle handle =
        Gui_CreateWnd(parent, "knob", x, y, w, h, sizeof(KnobData), &KnobProc, nullptr);
    if (handle == 0) return 0;
    KnobData* knob = DataOf<KnobData>(handle);
    knob->w = w;
    knob->h = h;
    knob->artwork = Img_Get(artwork);
    // Without a positive width neither picture is made, and the null checks in KnobRender and
    // GuiMsg_Paint keep the knob blank.
    if (w > 0) {
        knob->rendered = Img_New(w, h, 1);
        knob->cell = Img_New(w, h, 1);
        // Both or neither: a knob draws only with both pictures.
        if (knob->rendered == nullptr || knob->cell == nullptr) {
            Img_Free(knob->rendered);
            Img_Free(knob->cell);
            knob->rendered = knob->cell = nullptr;
        }
    }
    // Column, row and angle are already zero from the zeroed record, so the first picture is the
    // top-left cell at angle 0.
    if (knob->cell != nullptr && knob->artwork != nullptr)
        Draw_Copy(knob->cell, 0, 0, knob->artwork, 0, 0, w, h);
    KnobRender(handle, knob);
    return handle;
}

GuiHandle GuiPicture_New(GuiHandle parent, int32_t x, int32_t y, int32_t w, int32_t h,
                         const char* image) {
    const GuiHandle handle =
        Gui_CreateWnd(parent, "picture", x, y, w, h, sizeof(PictureData), &PictureProc, nullptr);
    if (handle == 0) return 0;
    PictureData* picture = DataOf<PictureData>(handle);
    picture->cell_w = w;
    picture->cell_h = h;
    picture->image = Img_Get(image);
    Gui_SetBg(handle, picture->image);
    return handle;
}

void GuiPicture_SetImage(GuiHandle handle, const char* name) {
    GuiWnd* wnd = Gui_GetWnd(handle);
    // The handle comes from outside, so the procedure is compared first; another class's data has
    // a different layout, and writing image into it would corrupt that widget.
    if (wnd == nullptr || wnd->proc != &PictureProc) return;
    PictureData* picture = DataOf<PictureData>(handle);
    picture->image = name != nullptr ? Img_Get(name) : nullptr;
    Gui_SetBg(handle, picture->image);
}

// Ignores every message and reads no class data, so a window using it needs none.
int32_t GuiFrame_Proc(GuiHandle, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
