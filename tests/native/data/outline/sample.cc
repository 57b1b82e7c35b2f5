/*
 * Gathers small C++ declarations of many forms, both inside a namespace and outside it, with
 * members declared in a class and defined later.
 */
#include <string>
#include <vector>

#define LOG(msg) log_line(msg)

namespace geo {

template <typename T>
concept Numeric = std::is_arithmetic_v<T>;

enum class Unit { Meter, Foot };

struct Point {
    double x;
    double y;
    double length() const;
};

class Shape {
public:
    Shape();
    virtual ~Shape();
    virtual double area() const = 0;
    int (*callback)(int);
    struct Style {
        int width;
    };
private:
    std::string name_;
};

union Number {
    int i;
    float f;
};

using Points = std::vector<Point>;
typedef Point Vec2;

double Point::length() const {
    return x * x + y * y;
}

static int helper(int v) {
    return v * 2;
}

}  // namespace geo

namespace {
// The unnamed namespace gives this variable internal linkage, so other source files can use the
// same name.
int hidden_counter = 0;
}

int *make_counter() {
    return nullptr;
}

int main() {
    geo::Point p{1.0, 2.0};
    return static_cast<int>(p.length());
}
