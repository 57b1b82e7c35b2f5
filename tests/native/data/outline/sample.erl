-module(cart).
-export([new/0, add/2]).

-define(MAX, 100).
-define(SQUARE(X), X * X).

-record(item, {name, price}).

-type cart() :: list().

new() ->
    [].

add(Cart, Item) ->
    [Item | Cart].
