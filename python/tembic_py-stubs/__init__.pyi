"""Type stubs of the tembic_py extension module."""

import asyncio
import os
from collections.abc import Mapping, Sequence
from typing import Any, Literal, NotRequired, TypeAlias, TypedDict, final

__all__ = [
    "QzRoot",
    "QzNode",
    "Range",
    "Pos",
    "Edit",
    "register_dynamic_language",
    "NodeInfo",
    "BuildReport",
    "Index",
    "index_build",
    "index_build_report",
    "index_search",
    "index_graph",
    "index_node",
    "build",
    "build_report",
    "search",
    "search_many",
    "node",
    "graph",
    "search_ranked",
    "tune",
    "install",
    "enable",
    "semantic_install",
    "semantic_enable",
    "semantic_disable",
    "index_search_ranked",
    "index_tune",
]

# A file-system path argument: a str or an os.PathLike of str (read through
# os.fspath); bytes paths are refused with TypeError.
_Path: TypeAlias = str | os.PathLike[str]

@final
class Pos:
    """A position in a parsed text; every number counts from 0 and in characters."""

    @property
    def line(self) -> int:
        """line number starting from 0"""
    @property
    def column(self) -> int:
        """column number starting from 0"""
    @property
    def index(self) -> int:
        """char offset of the position"""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Range:
    """The extent of a syntax node: its start and its exclusive end."""

    @property
    def start(self) -> Pos:
        """starting position of the range"""
    @property
    def end(self) -> Pos:
        """ending position of the range"""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class Edit:
    """A pending replacement of a stretch of the source, in character offsets."""

    start_pos: int
    """The start position of the edit in character"""
    end_pos: int
    """The end position of the edit in character"""
    inserted_text: str
    """The text to be inserted"""

@final
class QzRoot:
    def __init__(self, src: str, lang: str) -> None:
        """Parses `src` as `lang`. A parse past the budget (TEMBIC_PARSE_BUDGET
        parser operations per byte) raises RuntimeError; Ctrl-C raises
        KeyboardInterrupt."""
    def root(self) -> QzNode: ...
    def filename(self) -> str: ...

class _Config(TypedDict, total=False):
    """A rule configuration for find/find_all: `rule` is required; other keys
    (an id, a fix, ...) are ignored."""

    rule: Mapping[str, Any]
    constraints: Mapping[str, Mapping[str, Any]] | None
    utils: Mapping[str, Mapping[str, Any]] | None
    transform: Mapping[str, str | Mapping[str, Any]] | None

@final
class QzNode:
    def range(self) -> Range: ...
    def is_leaf(self) -> bool: ...
    def is_named(self) -> bool: ...
    def is_named_leaf(self) -> bool: ...
    def kind(self) -> str: ...
    def text(self) -> str: ...
    # Rule predicates: the keyword arguments are the fields of one rule
    # (pattern, kind, regex, nthChild, range, inside, has, precedes, follows,
    # all, any, not, matches). Without any, ValueError "rule must not be
    # empty"; a rule that cannot be built raises RuntimeError with the
    # "cannot get matcher" chain.
    def matches(self, **kwargs: Any) -> bool:
        """Whether this node matches the rule."""
    def inside(self, **kwargs: Any) -> bool:
        """Whether an ancestor (parent up to the root) matches the rule."""
    def has(self, **kwargs: Any) -> bool:
        """Whether a descendant (pre-order, not the node itself) matches the rule."""
    def precedes(self, **kwargs: Any) -> bool:
        """Whether a later sibling matches the rule (the root has no siblings)."""
    def follows(self, **kwargs: Any) -> bool:
        """Whether an earlier sibling matches the rule (the root has no siblings)."""
    # Captures of the match that produced this node; names without the
    # meta-variable character ("A" for $A).
    def get_match(self, meta_var: str) -> QzNode | None: ...
    def get_multiple_matches(self, meta_var: str) -> list[QzNode]: ...
    def get_transformed(self, meta_var: str) -> str | None: ...
    def get_root(self) -> QzRoot: ...
    def find(self, config: _Config | dict[str, Any] | None = None, **rule: Any) -> QzNode | None:
        """The first match in pre-order over this node and its descendants.

        `config`, when given, is the whole rule configuration and the keyword
        arguments are ignored; otherwise the keywords form the rule."""
    def find_all(self, config: _Config | dict[str, Any] | None = None, **rule: Any) -> list[QzNode]:
        """Every match in pre-order over this node and its descendants."""
    def field(self, name: str) -> QzNode | None: ...
    def field_children(self, name: str) -> list[QzNode]: ...
    def parent(self) -> QzNode | None: ...
    def child(self, nth: int) -> QzNode | None: ...
    def ancestors(self) -> list[QzNode]: ...
    def children(self) -> list[QzNode]: ...
    def next(self) -> QzNode | None: ...
    def next_all(self) -> list[QzNode]: ...
    def prev(self) -> QzNode | None: ...
    def prev_all(self) -> list[QzNode]: ...
    def replace(self, text: str) -> Edit:
        """An Edit replacing this node's text with `text`."""
    def commit_edits(self, edits: Sequence[Edit]) -> str:
        """This node's text with the edits applied (sorted by start; an edit
        starting inside an earlier applied one is dropped). An edit whose end
        lies before its start, or outside this node's text, raises ValueError."""
    def __getitem__(self, key: str) -> QzNode:
        """The node captured under `key`; KeyError when it is not bound."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def register_dynamic_language(dict: dict[str, Mapping[str, Any] | Any]) -> None:
    """Registers languages whose grammars live in shared libraries.

    Each key is a language name; each value a mapping or dataclass instance with
    ``library_path`` (a path, or a dict from target triple to path),
    ``extensions`` (a sequence or set of str), and optionally
    ``language_symbol``, ``meta_var_char`` and ``expando_char``. The whole
    argument is read before anything is loaded; registration succeeds once
    per process.
    """

@final
class NodeInfo:
    """One node's structured fields — the typed complement to the rendered surfaces."""

    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def kind(self) -> str:
        """The node kind's display name ("File", "Class", "Function", ..., "Other")."""
    @property
    def path(self) -> str: ...
    @property
    def signature(self) -> str: ...
    @property
    def exported(self) -> bool: ...
    @property
    def span(self) -> tuple[int, int]:
        """Definition byte range in `path`; `(0, 0)` when unknown."""

@final
class BuildReport:
    """The counts of one build: what `index_build`'s one-line report says, as numbers.

    `indexed` and `skipped` count the same files on every build: the files of the
    tree that have a product (a file left out for its size, an unreadable or
    non-UTF-8 text, or no language is in neither)."""

    @property
    def indexed(self) -> int:
        """Files parsed by this build."""
    @property
    def skipped(self) -> int:
        """Files replayed from the previous generation instead of parsed again."""
    @property
    def nodes(self) -> int: ...
    @property
    def resolved(self) -> int: ...
    @property
    def ambiguous(self) -> int: ...
    @property
    def external(self) -> int: ...
    @property
    def masked(self) -> int: ...
    @property
    def reused(self) -> bool:
        """The live generation was current: nothing was written."""

def index_build(src: _Path, out: _Path | None = None) -> str:
    """Build or refresh the index for `src` (default output: `<src>/.tembic/index`), returning
    the one-line build report ("parsed N files (M replayed from cache) → K nodes; refs: …",
    or "unchanged — reused existing index (K nodes)")."""

def index_build_report(src: _Path, out: _Path | None = None) -> BuildReport:
    """`index_build`, returning the counts as a `BuildReport` instead of the line."""

def index_search(index_dir: _Path, query: str, k: int = 10, explain: bool = False) -> str:
    """Hybrid search over a persisted index. `explain=True` appends `(id N; channel#rank …)`
    ranking provenance per line."""

def index_graph(
    index_dir: _Path,
    verb: str,
    name: str,
    path: str | None = None,
    kind: str | None = None,
    id: int | None = None,
    all: bool = False,
    ids: bool = False,
) -> str:
    """Graph query with the shared symbol-selector contract: ambiguous names return candidate
    listings; refine with `path`/`kind`/`id`, or `all=True` to merge namesakes."""

def index_node(index_dir: _Path, id: int) -> NodeInfo:
    """Fetch one node by id."""

def semantic_install(variant: str, root: _Path | None = None) -> str:
    """Download (or reuse) the pinned weights; returns the installed model directory."""

def semantic_enable(variant: str, root: _Path | None = None) -> str:
    """Install AND enable globally; returns the installed model directory."""

def semantic_disable() -> bool:
    """Remove the global enable; returns whether anything was enabled."""

class _ChannelRank(TypedDict):
    """One channel's rank of a hit; `phrase` (0-based) only for a hit of a
    conjunction of quoted phrases."""

    channel: str
    rank: int
    phrase: NotRequired[int]

# A search hit: the node's fields, then its fused score and its ranks.
_SearchHit = TypedDict(
    "_SearchHit",
    {
        "id": int,
        "external_id": str | None,
        "name": str,
        "kind": str,
        "path": str,
        "exported": bool,
        "span": tuple[int, int],
        "signature": str,
        "class": str,
        "score": float,
        "channels": list[_ChannelRank],
    },
)

class _RankedSearch(TypedDict):
    fused: list[_SearchHit]
    reranked: list[_SearchHit] | None
    encoderStatus: str | None
    warmStatus: list[str]

def index_search_ranked(index_dir: _Path, query: str, k: int = 10) -> _RankedSearch:
    """One search, two orderings: the fused ranking and, when an encoder serves this
    index (per-index `encoder.dir` or the global enable), the reranked ordering of the
    same fused list. Returns `{"fused": [hits], "reranked": [hits] | None,
    "encoderStatus": str | None, "warmStatus": [str]}`; `encoderStatus` states why a
    configured encoder is inactive; `warmStatus` lists, one line each, the warm files of
    the searched generation that were not used and why, and those a warm-up would give it
    that it lacks (empty when it is warm)."""

class _FeatureTally(TypedDict):
    """One feature measured off and on over the labelled queries; `verdict`
    None when the measurements give no evidence either way."""

    queries: int
    meanOff: float
    meanOn: float
    wins: int
    losses: int
    verdict: bool | None

class _TuneReport(TypedDict):
    labelled: int
    encoderPresent: bool
    reranker: _FeatureTally
    bm25: _FeatureTally
    dense: _FeatureTally
    densePresent: bool
    wroteEncoder: str | None
    wroteBm25: bool | None
    wroteDense: bool | None

def index_tune(
    index_dir: _Path,
    queries: Sequence[tuple[str, str | None]],
    k: int = 10,
    apply: bool = False,
) -> _TuneReport:
    """Measure the optional ranking features (reranker, BM25, dense channel) on your
    queries and, with `apply=True`, write this index's switches from the verdicts.
    `queries` is a list of `(query, expected_substring_or_None)` pairs — only
    labelled entries score (reciprocal rank of the expected hit; both comparisons
    paired from one search each). Returns the tune report: per-feature tallies and
    verdicts, plus `wroteEncoder`/`wroteBm25` describing any switch written (the
    BM25 override holds until the index content retrains)."""

# A node as the session returns it; `in_degree` and `out_degree` only from
# `Index.nodes`.
_Node = TypedDict(
    "_Node",
    {
        "id": int,
        "external_id": str | None,
        "name": str,
        "kind": str,
        "path": str,
        "exported": bool,
        "span": tuple[int, int],
        "signature": str,
        "class": str,
        "in_degree": NotRequired[int],
        "out_degree": NotRequired[int],
    },
)

# A node of a related query with the band of its edge's grade; `similarity`
# (the edge grade) only for `similar`.
_RelatedRow = TypedDict(
    "_RelatedRow",
    {
        "id": int,
        "external_id": str | None,
        "name": str,
        "kind": str,
        "path": str,
        "exported": bool,
        "span": tuple[int, int],
        "signature": str,
        "class": str,
        "grade": str,
        "similarity": NotRequired[int],
    },
)

# A node reached by a traversal: its depth, the node it was reached from,
# and the edge's relation, grade band and direction.
_ReachStep = TypedDict(
    "_ReachStep",
    {
        "flow_exprs": NotRequired[list[str]],
        "id": int,
        "external_id": str | None,
        "name": str,
        "kind": str,
        "path": str,
        "exported": bool,
        "span": tuple[int, int],
        "signature": str,
        "class": str,
        "depth": int,
        "via": int,
        "relation": str,
        "grade": str,
        "edge_direction": str,
    },
)

# The outcomes of a selector-based query, told apart by "outcome".
class _Ambiguous(TypedDict):
    """The selector matched several nodes: they are the records."""

    outcome: Literal["ambiguous"]
    records: list[_Node]

class _NoMatch(TypedDict):
    outcome: Literal["no-match"]
    records: list[_Node]

class _RelatedHits(TypedDict):
    outcome: Literal["hits"]
    records: list[_RelatedRow]

class _ReachHits(TypedDict):
    outcome: Literal["hits"]
    records: list[_ReachStep]

# One evidence row of a reference's resolution; "to" only for outcome "edge".
_Evidence = TypedDict(
    "_Evidence",
    {
        "from": int,
        "to": int | None,
        "relation": str,
        "outcome": str,
        "grade": str,
        "reason": str,
        "candidates": int,
        "span": tuple[int, int],
    },
)

@final
class Index:
    """A pinned index session: `Index.open(dir)` resolves the live generation **once**, and
    every query on the object answers from exactly that generation — a rebuild landing
    mid-session can never split ids or spans across index states. Results are dicts and
    lists with fixed keys (the same from a method and its `_async` twin), so
    ids/eids/grades/spans need no prose parsing.

    Contract notes:
    - **Staleness**: the session reads the pinned generation's immutable artifacts; a newer
      index appearing on disk is invisible until you `open()` again. Deleted generations
      (garbage-collected while a session holds them) keep serving from the open mmaps on
      Unix semantics.
    - **Threads/processes**: the object is read-only after open and safe to share across
      Python threads; separate processes open their own sessions.
    - **Format compatibility**: `open` fails loudly on unreadable/foreign artifacts —
      there is no silent cross-version reinterpretation.
    - **Iteration**: methods return complete lists; slice or iterate them natively."""

    @staticmethod
    def open(index_dir: _Path) -> Index:
        """Open `index_dir`, pinning its CURRENT generation for the session's lifetime."""
    @property
    def generation(self) -> str:
        """The pinned generation's content id (for an index without `CURRENT`, the
        directory's own name)."""
    @property
    def warm_status(self) -> list[str]:
        """The warm files of the pinned generation that its searches do not use, one "<file>: <why>" line
        each, and those a warm-up would give it that it lacks (empty when it is warm)."""
    def node(self, id: int) -> _Node | None:
        """One node's typed record, or None."""
    def nodes(
        self, name: str, path: str | None = None, kind: str | None = None, id: int | None = None, all: bool = False
    ) -> list[_Node]:
        """Typed candidate listing for a selector (the `node` verb): every match is the answer."""
    def related(
        self,
        verb: str,
        name: str,
        path: str | None = None,
        kind: str | None = None,
        id: int | None = None,
        all: bool = False,
    ) -> _RelatedHits | _Ambiguous | _NoMatch:
        """Typed edge query (`callers`/`references`/`importers`/`implementors`/`typeusers`):
        `{"outcome": "hits"|"ambiguous"|"no-match", "records": [...]}`, each hit carrying its
        resolution grade."""
    def reachable(
        self,
        name: str,
        direction: str,
        relations: Sequence[str] | None = None,
        max_depth: int | None = None,
        min_grade: str | None = None,
        path: str | None = None,
        kind: str | None = None,
        id: int | None = None,
        all: bool = False,
    ) -> _ReachHits | _Ambiguous | _NoMatch:
        """Typed relation-restricted traversal: BFS steps with depth, parent (`via`), relation,
        and grade."""
    def why(self, from_id: int, to_id: int | None = None, name: str | None = None) -> list[_Evidence]:
        """Typed evidence (`why`): edge form (`to_id`) or absence form (`name`)."""
    def search(
        self,
        query: str,
        k: int = 10,
        path: str | None = None,
        prefix: str | None = None,
        kind: str | None = None,
        lang: str | None = None,
        exported: bool = False,
        exclude_tests: bool = False,
    ) -> list[_SearchHit]:
        """Typed hybrid search over the pinned generation: hits with score and per-channel
        ranking provenance. The filters apply to every channel before ranking, so `k`
        results means `k` matching results."""
    def node_async(self, id: int) -> asyncio.Future[_Node | None]:
        """`node`, as an awaitable."""
    def nodes_async(
        self, name: str, path: str | None = None, kind: str | None = None, id: int | None = None, all: bool = False
    ) -> asyncio.Future[list[_Node]]:
        """`nodes`, as an awaitable."""
    def related_async(
        self,
        verb: str,
        name: str,
        path: str | None = None,
        kind: str | None = None,
        id: int | None = None,
        all: bool = False,
    ) -> asyncio.Future[_RelatedHits | _Ambiguous | _NoMatch]:
        """`related`, as an awaitable."""
    def reachable_async(
        self,
        name: str,
        direction: str,
        relations: Sequence[str] | None = None,
        max_depth: int | None = None,
        min_grade: str | None = None,
        path: str | None = None,
        kind: str | None = None,
        id: int | None = None,
        all: bool = False,
    ) -> asyncio.Future[_ReachHits | _Ambiguous | _NoMatch]:
        """`reachable`, as an awaitable — the traversal most worth taking off the loop."""
    def why_async(
        self, from_id: int, to_id: int | None = None, name: str | None = None
    ) -> asyncio.Future[list[_Evidence]]:
        """`why`, as an awaitable."""
    def search_async(
        self,
        query: str,
        k: int = 10,
        path: str | None = None,
        prefix: str | None = None,
        kind: str | None = None,
        lang: str | None = None,
        exported: bool = False,
        exclude_tests: bool = False,
    ) -> asyncio.Future[list[_SearchHit]]:
        """`search`, as an awaitable."""

# ---- awaitables: each returns an asyncio future at once ----------------------

def build(src: _Path, out: _Path | None = None) -> asyncio.Future[str]:
    """`await tembic_py.build(src, out=None)` — returns the one-line report."""

def build_report(src: _Path, out: _Path | None = None) -> asyncio.Future[BuildReport]:
    """`await tembic_py.build_report(src, out=None)` — returns the `BuildReport`."""

def search(index_dir: _Path, query: str, k: int = 10, explain: bool = False) -> asyncio.Future[str]:
    """`await tembic_py.search(index_dir, query, k=10, explain=False)`."""

def search_many(index_dir: _Path, queries: Sequence[str], k: int = 10) -> asyncio.Future[list[str]]:
    """`await tembic_py.search_many(index_dir, [q1, q2, …], k=10)` — run many searches over one
    index concurrently and get back a list of results in query order. One future for the whole
    batch saves the event-loop round trip of each query, so the worker pool keeps every core
    busy; all queries search the one opened index."""

def node(index_dir: _Path, id: int) -> asyncio.Future[NodeInfo]:
    """`await tembic_py.node(index_dir, id)` — returns the `NodeInfo`."""

def graph(
    index_dir: _Path,
    verb: str,
    name: str,
    path: str | None = None,
    kind: str | None = None,
    id: int | None = None,
    all: bool = False,
    ids: bool = False,
) -> asyncio.Future[str]:
    """`await tembic_py.graph(index_dir, verb, name, …)`."""

def search_ranked(index_dir: _Path, query: str, k: int = 10) -> asyncio.Future[_RankedSearch]:
    """`await tembic_py.search_ranked(index_dir, query, k=10)` — one search, both orderings
    (`{"fused": [...], "reranked": [...] | None, "encoderStatus": str | None}`)."""

def tune(
    index_dir: _Path, queries: Sequence[tuple[str, str | None]], k: int = 10, apply: bool = False
) -> asyncio.Future[_TuneReport]:
    """`await tembic_py.tune(index_dir, queries, k=10, apply=False)` — `index_tune` as an
    awaitable; `queries` is a list of `(query, expected_substring_or_None)` pairs."""

def install(variant: str, root: _Path | None = None) -> asyncio.Future[str]:
    """`await tembic_py.install(variant, root=None)` — download + install the encoder weights
    (hundreds of megabytes) without blocking the loop; returns the model directory."""

def enable(variant: str, root: _Path | None = None) -> asyncio.Future[str]:
    """`await tembic_py.enable(variant, root=None)` — install AND enable globally; returns the
    model directory."""

# ---- the warm-up (the native side of python -m tembic_warm) -------------------

class _WarmReport(TypedDict):
    """What a warm-up did. `written` False: the generation was warm already
    and nothing was written (the counts are then 0)."""

    files: list[str]
    """The files written, in the order they were put in place."""
    generation: str
    """The generation directory warmed."""
    written: bool
    nodes: int
    documents: int
    """Nodes with a postings document."""
    terms: int
    bodies: int
    """Documents holding the source text of their node's span."""
    files_unread: int
    """Files changed since the build or unreadable: their nodes' documents hold no source text."""
    rows: int
    """Nodes in the vector index."""
    edges: int
    crossover: int
    dense_rows: int | None
    """Nodes with dense rows, when an encoder serves the index."""
    encoder_status: str | None
    """Why a configured encoder did not open."""
    notes: list[str]
    """What the warm could not keep of the generation's state, one line each."""
    seconds: float

def _warm_index(index_dir: _Path, force: bool = False) -> _WarmReport:
    """Warms the live generation of `index_dir`; RuntimeError when it is not an
    index, a build moved CURRENT meanwhile or a file cannot be written;
    KeyboardInterrupt on Ctrl-C."""
