const std = @import("std");

pub const max_items = 64;
var counter: u32 = 0;
pub var enabled = true;

pub const Point = struct {
    x: f32,
    y: f32,

    pub fn length(self: Point) f32 {
        return self.x + self.y;
    }
};

const Color = enum {
    red,
    green,
};

const Value = union(enum) {
    int: i64,
    float: f64,
};

const FileError = error{
    NotFound,
    Denied,
};

const Handle = opaque {
    pub const tag = 1;
};

extern fn puts(s: [*:0]const u8) c_int;

pub fn main() void {
    const local = 3;
    _ = local;
}

test "point length" {
    try std.testing.expect(true);
}
