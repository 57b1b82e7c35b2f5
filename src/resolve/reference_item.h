// One reference ready for resolution, and one edge of the include graph. Every
// text is already an `InternId` of the build's interner.
#pragma once

#include <cstdint>

#include "resolve/interner.h"

namespace tembic {

// Reference kinds; each fixes the relation of the resolved edge.
enum : uint8_t {
  kRefCall = 0,
  kRefOfType = 1,
  kRefImport = 2,  // import or include: the name is a path key
  kRefImplements = 3,
  kRefReference = 4,
};

inline constexpr uint8_t kNoReceiverOrigin = 255;

struct ReferenceItem {
  uint64_t source = 0;  // NodeId of the node that holds the reference
  uint32_t span_start = 0;  // also the first call-site word of a call
  uint32_t span_end = 0;  // the second call-site word
  InternId qualifier_id = 0;  // 0 = none
  InternId receiver_id = 0;  // 0 = none
  InternId alias_id = 0;  // 0 = none
  InternId path_id = 0;  // file holding the reference; never 0
  InternId name_id = 0;  // the name used (an include: the included path); never 0
  uint8_t receiver_origin = kNoReceiverOrigin;  // 0 annotated, 1 constructed, 2 parameter, 3 field
  uint8_t kind = kRefCall;
  uint8_t mode = 0;  // resolution mode 0..3
  uint16_t arguments = 0xFFFF;  // arguments at a call; 0xFFFF = not known
};

// The importing file and a file one of its import or include texts resolves to.
struct IncludePair {
  InternId source = 0;
  InternId target = 0;
  bool operator==(const IncludePair&) const = default;
};

}  // namespace tembic
