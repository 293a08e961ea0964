#pragma once



namespace lumo::sdk::analytics {

/// A rectangle in frame coordinates; the layout (four 32-bit floats) is shared with the server.
struct Rect
{
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    Rect() = default;
    Rect(float x, float y, float width, float height): x(x), y(y), width(width), height(height) {}

    bool operator==(const Rect&) const = default;
};

static_assert(sizeof(Rect) == 16);

} // namespace lumo::sdk::analytics
