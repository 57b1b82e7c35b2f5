#import <Foundation/Foundation.h>

#define MAX_ITEMS 32
#define SQUARE(x) ((x) * (x))

typedef NSInteger Count;

typedef struct {
    int width;
} Size;

struct Pair {
    int first;
    int second;
};

enum Mode {
    ModeFast,
    ModeSlow
};

@protocol Drawing
- (void)draw;
@property (nonatomic, readonly) NSString *title;
@end

@interface Canvas : NSObject <Drawing>
@property (nonatomic, strong) NSString *name;
- (instancetype)initWithName:(NSString *)name;
@end

@implementation Canvas
- (void)draw {
}
@end

int helper(int value) {
    return value * 2;
}
