type color = Red | Green

type point = { x : float; y : float }

type meters = float

type handle

exception Not_found_here of string

external raw_time : unit -> float = "caml_time"

module Geometry = struct
  let area p = p.x *. p.y
end

module type PRINTABLE = sig
  val print : unit -> unit
end

class counter = object
  val mutable count = 0
  method incr = count <- count + 1
end

let distance a b = abs_float (a -. b)
