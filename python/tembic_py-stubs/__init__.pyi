"""Type stubs of the tembic_py extension module."""

from collections.abc import Mapping, Sequence
from typing import Any, NotRequired, TypedDict, final

__all__ = [
    "QzRoot",
    "QzNode",
    "Range",
    "Pos",
    "Edit",
    "register_dynamic_language",
    "NodeInfo",
    "BuildReport",
    "index_build",
    "index_build_report",
    "index_search",
    "index_node",
    "semantic_install",
    "semantic_enable",
    "semantic_disable",
    "index_search_ranked",
]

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
    """Typed build report — the structured twin of [`index_build`]'s one-liner."""

    @property
    def indexed(self) -> int: ...
    @property
    def skipped(self) -> int: ...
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
    def reused(self) -> bool: ...

def index_build(src: str, out: str | None = None) -> str:
    """Build or refresh the index for `src` (default output: `<src>/.tembic/index`), returning
    the same one-line report the CLI prints."""

def index_build_report(src: str, out: str | None = None) -> BuildReport:
    """[`index_build`], returning the typed [`BuildReport`] instead of the rendered line."""

def index_search(index_dir: str, query: str, k: int = 10, explain: bool = False) -> str:
    """Hybrid search over a persisted index. `explain=True` appends `(id N; channel#rank …)`
    ranking provenance per line."""

def index_node(index_dir: str, id: int) -> NodeInfo:
    """Fetch one node by id."""

def semantic_install(variant: str, root: str | None = None) -> str:
    """Download (or reuse) the pinned weights; returns the installed model directory."""

def semantic_enable(variant: str, root: str | None = None) -> str:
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

def index_search_ranked(index_dir: str, query: str, k: int = 10) -> _RankedSearch:
    """`tembic search --ranked`'s core: ONE search, two orderings — the fused ranking
    and, when an encoder serves this index (per-index `encoder.dir` or the global
    enable), the reranked ordering derived from the SAME fusion. Returns
    `{"fused": [hits], "reranked": [hits] | None, "encoderStatus": str | None}`;
    `encoderStatus` states why a configured encoder is inactive."""
