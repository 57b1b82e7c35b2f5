module Shapes

const ORIGIN = 0.0

abstract type Shape end

struct Circle <: Shape
    radius::Float64
end

primitive type Flag 8 end

function area(c::Circle)
    return pi * c.radius^2
end

macro twice(ex)
    return :($ex; $ex)
end

end
