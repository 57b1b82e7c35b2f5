/* A pre-order walk over the visible nodes below a node that reads the
 * runtime's subtrees directly instead of stepping a tree cursor: the same
 * nodes in the same order as a cursor walk (hidden nodes passed through,
 * aliases applied), for a fraction of the cost per node. Plain C, so it can
 * read the runtime's internal layout; used from C++ through node_position.h. */
#ifndef TEMBIC_CORE_VISIBLE_WALK_H_
#define TEMBIC_CORE_VISIBLE_WALK_H_

#include <stdbool.h>
#include <stdint.h>
#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called for each visible node: the node, its public kind id (as
 * ts_node_symbol gives it) and its depth below the start (the start is 0, its
 * children 1). Returning true ends the walk. */
typedef bool (*VisibleWalkVisit)(void *payload, TSNode node, TSSymbol kind, uint32_t depth);

/* The walk's own stack, reused across walks; zero-initialise it and release
 * it with visible_walk_stack_free. */
typedef struct {
  void *frames;
  uint32_t size;
  uint32_t capacity;
} VisibleWalkStack;

typedef enum { VisibleWalkDone, VisibleWalkStopped, VisibleWalkOutOfMemory } VisibleWalkEnd;

/* Visits `start`, then its visible descendants in pre-order, never leaving
 * its subtree, until `on_node` returns true (Stopped) or no node is left
 * (Done). OutOfMemory: the stack could not grow; the nodes visited so far
 * were visited. */
VisibleWalkEnd visible_walk(TSNode start, VisibleWalkStack *stack, VisibleWalkVisit on_node, void *payload);

void visible_walk_stack_free(VisibleWalkStack *stack);

/* The same walk one node at a time, for walks that pass over subtrees: the
 * step stands on a node (its kind id and depth as visible_walk gives them). */
typedef struct {
  VisibleWalkStack stack;
  TSNode node;
  TSSymbol kind;
  uint32_t depth;
} VisibleStep;

typedef enum { VisibleStepMoved, VisibleStepDone, VisibleStepOutOfMemory } VisibleStepEnd;

/* Stands the step on `start` at depth 0; its stack is kept for reuse. */
void visible_step_start(VisibleStep *step, TSNode start);

/* Moves to the next node of the walk, into the current node's subtree when
 * `enter`, else past it; never leaves the start's subtree. Done: no node is
 * left, and the step stays where it was. */
VisibleStepEnd visible_step_next(VisibleStep *step, bool enter);

/* visible_step_next, then on past every node that ends at or before `byte`
 * (and its subtree): the first node the walk would stand on that ends after
 * it. Passing over a node this way costs far less than a step onto it.
 * Done: no such node is left, and the step stays where it was. */
VisibleStepEnd visible_step_next_ending_after(VisibleStep *step, bool enter, uint32_t byte);

#ifdef __cplusplus
}
#endif

#endif /* TEMBIC_CORE_VISIBLE_WALK_H_ */
