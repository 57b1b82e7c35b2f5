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

static bool push_children(VisibleWalkStack *stack, const TSLanguage *language, const Subtree *parent,
                          Length position, uint32_t depth) {
  uint32_t count = ts_subtree_child_count(*parent);
  if (count == 0) return true;
  if (stack->size == stack->capacity) {
    uint32_t capacity = stack->capacity == 0 ? 64 : stack->capacity * 2;
    void *grown = realloc(stack->frames, (size_t)capacity * sizeof(Frame));
    if (grown == NULL) return false;
    stack->frames = grown;
    stack->capacity = capacity;
  }
  Frame *f = (Frame *)stack->frames + stack->size++;
  f->children = ts_subtree_children(*parent);
  f->aliases = ts_language_alias_sequence(language, parent->ptr->production_id);
  f->position = position;
  f->count = count;
  f->index = 0;
  f->structural_index = 0;
  f->depth = depth;
  return true;
}

/* The next child of the top frame, where it starts, its alias and its depth. */
typedef struct {
  const Subtree *subtree;
  Length position;
  TSSymbol alias;
  uint32_t depth;
} Child;

/* Moves the top frame on to its next child, popping the frames that are
 * spent; false once the stack is empty. */
static inline bool next_child(VisibleWalkStack *stack, Child *out) {
  while (stack->size > 0) {
    Frame *f = (Frame *)stack->frames + stack->size - 1;
    if (f->index == f->count) {
      --stack->size;
      continue;
    }
    const Subtree *child = &f->children[f->index];
    /* The walk is bound by loads of scattered subtrees: start loading the
     * next sibling's flags and the children of this one while it is looked at. */
    if (f->index + 1 < f->count && !child[1].data.is_inline) __builtin_prefetch(&child[1].ptr->child_count);
    if (!child->data.is_inline && child->ptr->child_count > 0) __builtin_prefetch(ts_subtree_children(*child));
    out->subtree = child;
    out->position = f->position;
    out->alias = 0;
    out->depth = f->depth;
    if (!ts_subtree_extra(*child)) {
      if (f->aliases != NULL) out->alias = f->aliases[f->structural_index];
      ++f->structural_index;
    }
    f->position = length_add(out->position, ts_subtree_size(*child));
    if (++f->index < f->count) f->position = length_add(f->position, ts_subtree_padding(f->children[f->index]));
    return true;
  }
  return false;
}

static inline bool child_is_visible(const Child *c) { return ts_subtree_visible(*c->subtree) || c->alias != 0; }

static inline TSSymbol child_kind(const TSLanguage *language, const Child *c) {
  return ts_language_public_symbol(language, c->alias != 0 ? c->alias : ts_subtree_symbol(*c->subtree));
}

VisibleWalkEnd visible_walk(TSNode start, VisibleWalkStack *stack, VisibleWalkVisit on_node, void *payload) {
  const TSTree *tree = start.tree;
  const TSLanguage *language = tree->language;
  stack->size = 0;
  if (on_node(payload, start, ts_node_symbol(start), 0)) return VisibleWalkStopped;
  Length at = {ts_node_start_byte(start), ts_node_start_point(start)};
  if (!push_children(stack, language, (const Subtree *)start.id, at, 1)) return VisibleWalkOutOfMemory;
  Child c;
  while (next_child(stack, &c)) {
    if (child_is_visible(&c)) {
      if (on_node(payload, ts_node_new(tree, c.subtree, c.position, c.alias), child_kind(language, &c), c.depth))
        return VisibleWalkStopped;
      if (!push_children(stack, language, c.subtree, c.position, c.depth + 1)) return VisibleWalkOutOfMemory;
    } else if (ts_subtree_visible_child_count(*c.subtree) > 0) {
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

VisibleStepEnd visible_step_next(VisibleStep *step, bool enter) {
  const TSTree *tree = step->node.tree;
  const TSLanguage *language = tree->language;
  VisibleWalkStack *stack = &step->stack;
  if (enter) {
    Length at = {ts_node_start_byte(step->node), ts_node_start_point(step->node)};
    if (!push_children(stack, language, (const Subtree *)step->node.id, at, step->depth + 1))
      return VisibleStepOutOfMemory;
  }
  Child c;
  while (next_child(stack, &c)) {
    if (child_is_visible(&c)) {
      step->node = ts_node_new(tree, c.subtree, c.position, c.alias);
      step->kind = child_kind(language, &c);
      step->depth = c.depth;
      return VisibleStepMoved;
    }
    if (ts_subtree_visible_child_count(*c.subtree) > 0 && !push_children(stack, language, c.subtree, c.position, c.depth))
      return VisibleStepOutOfMemory;
  }
  return VisibleStepDone;
}

void visible_walk_stack_free(VisibleWalkStack *stack) {
  free(stack->frames);
  stack->frames = NULL;
  stack->size = 0;
  stack->capacity = 0;
}
