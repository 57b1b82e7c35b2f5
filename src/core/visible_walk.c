#include "core/visible_walk.h"

#include <stdlib.h>

#include "language.h"
#include "subtree.h"
#include "tree.h"

/* The children of one subtree being walked; hidden subtrees get a frame of
 * their own at the depth of their parent's visible children. */
typedef struct {
  const Subtree *children;
  const TSSymbol *aliases;
  Length position; /* start of the child at `index` */
  uint32_t count;
  uint32_t index;
  uint32_t structural_index; /* children that are not extras, before `index` */
  uint32_t depth;            /* depth of this frame's visible children */
} Frame;

/* The helpers are inlined into both walkers and read each child's fields
 * once: calls and repeated reads of a subtree would be a large part of the
 * walk's cost per node. */
#define WALK_INLINE static inline __attribute__((always_inline))

WALK_INLINE bool push_children(VisibleWalkStack *stack, const TSLanguage *language, Subtree parent, Length position,
                               uint32_t depth) {
  /* A subtree with children is never inline. */
  if (parent.data.is_inline) return true;
  const uint32_t count = parent.ptr->child_count;
  if (count == 0) return true;
  if (stack->size == stack->capacity) {
    uint32_t capacity = stack->capacity == 0 ? 64 : stack->capacity * 2;
    void *grown = realloc(stack->frames, (size_t)capacity * sizeof(Frame));
    if (grown == NULL) return false;
    stack->frames = grown;
    stack->capacity = capacity;
  }
  Frame *f = (Frame *)stack->frames + stack->size++;
  f->children = (const Subtree *)parent.ptr - count;
  f->aliases = ts_language_alias_sequence(language, parent.ptr->production_id);
  f->position = position;
  f->count = count;
  f->index = 0;
  f->structural_index = 0;
  f->depth = depth;
  return true;
}

/* The next child of the top frame: the subtree, where it starts, its alias,
 * its depth, and whether it is visible. */
typedef struct {
  Subtree subtree;
  const Subtree *at;
  Length position;
  TSSymbol alias;
  bool visible;
  uint32_t depth;
} Child;

/* Moves the top frame on to its next child, popping the frames that are
 * spent; false once the stack is empty. */
WALK_INLINE bool next_child(VisibleWalkStack *stack, Child *out) {
  Frame *const frames = (Frame *)stack->frames;
  uint32_t size = stack->size;
  while (size > 0) {
    Frame *f = frames + size - 1;
    const uint32_t index = f->index;
    if (index == f->count) {
      --size;
      continue;
    }
    const Subtree *child = &f->children[index];
    const Subtree s = *child;
    bool visible, extra;
    Length child_size;
    /* The walk is bound by loads of scattered subtrees: start loading the
     * next sibling's flags and the children of this one while it is looked at. */
    if (index + 1 < f->count && !child[1].data.is_inline) __builtin_prefetch(&child[1].ptr->child_count);
    if (s.data.is_inline) {
      visible = s.data.visible;
      extra = s.data.extra;
      child_size = (Length){s.data.size_bytes, {0, s.data.size_bytes}};
    } else {
      if (s.ptr->child_count > 0) __builtin_prefetch((const Subtree *)s.ptr - s.ptr->child_count);
      visible = s.ptr->visible;
      extra = s.ptr->extra;
      child_size = s.ptr->size;
    }
    out->subtree = s;
    out->at = child;
    out->position = f->position;
    out->alias = 0;
    out->depth = f->depth;
    if (!extra) {
      if (f->aliases != NULL) out->alias = f->aliases[f->structural_index];
      ++f->structural_index;
    }
    out->visible = visible || out->alias != 0;
    f->position = length_add(out->position, child_size);
    f->index = index + 1;
    if (index + 1 < f->count) f->position = length_add(f->position, ts_subtree_padding(child[1]));
    stack->size = size;
    return true;
  }
  stack->size = 0;
  return false;
}

/* Whether a hidden child has visible nodes below it. */
WALK_INLINE bool child_has_visible_children(const Child *c) {
  return !c->subtree.data.is_inline && c->subtree.ptr->child_count > 0 && c->subtree.ptr->visible_child_count > 0;
}

WALK_INLINE TSSymbol child_kind(const TSLanguage *language, const Child *c) {
  const TSSymbol symbol = c->alias != 0 ? c->alias : ts_subtree_symbol(c->subtree);
  return symbol == ts_builtin_sym_error ? symbol : language->public_symbol_map[symbol];
}

/* The node of a child, as ts_node_new makes it. */
WALK_INLINE TSNode child_node(const TSTree *tree, const Child *c) {
  return (TSNode){{c->position.bytes, c->position.extent.row, c->position.extent.column, c->alias}, c->at, tree};
}

/* Where a node starts, as ts_node_start_byte and ts_node_start_point give it. */
WALK_INLINE Length node_start(TSNode node) { return (Length){node.context[0], {node.context[1], node.context[2]}}; }

VisibleWalkEnd visible_walk(TSNode start, VisibleWalkStack *stack, VisibleWalkVisit on_node, void *payload) {
  const TSTree *tree = start.tree;
  const TSLanguage *language = tree->language;
  stack->size = 0;
  if (on_node(payload, start, ts_node_symbol(start), 0)) return VisibleWalkStopped;
  if (!push_children(stack, language, *(const Subtree *)start.id, node_start(start), 1)) return VisibleWalkOutOfMemory;
  Child c;
  while (next_child(stack, &c)) {
    if (c.visible) {
      if (on_node(payload, child_node(tree, &c), child_kind(language, &c), c.depth)) return VisibleWalkStopped;
      if (!push_children(stack, language, c.subtree, c.position, c.depth + 1)) return VisibleWalkOutOfMemory;
    } else if (child_has_visible_children(&c)) {
      if (!push_children(stack, language, c.subtree, c.position, c.depth)) return VisibleWalkOutOfMemory;
    }
  }
  return VisibleWalkDone;
}

void visible_step_start(VisibleStep *step, TSNode start) {
  step->stack.size = 0;
  step->node = start;
  step->kind = ts_node_symbol(start);
  step->depth = 0;
}

/* visible_step_next, passing over the nodes that end at or before `after`
 * (UINT32_MAX: none) without stopping on them. */
WALK_INLINE VisibleStepEnd step_next(VisibleStep *step, bool enter, uint64_t after) {
  const TSTree *tree = step->node.tree;
  const TSLanguage *language = tree->language;
  VisibleWalkStack *stack = &step->stack;
  if (enter && !push_children(stack, language, *(const Subtree *)step->node.id, node_start(step->node), step->depth + 1))
    return VisibleStepOutOfMemory;
  Child c;
  while (next_child(stack, &c)) {
    if (after != UINT64_MAX && c.position.bytes + ts_subtree_size(c.subtree).bytes <= after) continue;
    if (c.visible) {
      step->node = child_node(tree, &c);
      step->kind = child_kind(language, &c);
      step->depth = c.depth;
      return VisibleStepMoved;
    }
    if (child_has_visible_children(&c) && !push_children(stack, language, c.subtree, c.position, c.depth))
      return VisibleStepOutOfMemory;
  }
  return VisibleStepDone;
}

VisibleStepEnd visible_step_next(VisibleStep *step, bool enter) { return step_next(step, enter, UINT64_MAX); }

VisibleStepEnd visible_step_next_ending_after(VisibleStep *step, bool enter, uint32_t byte) {
  return step_next(step, enter, byte);
}

void visible_walk_stack_free(VisibleWalkStack *stack) {
  free(stack->frames);
  stack->frames = NULL;
  stack->size = 0;
  stack->capacity = 0;
}
