module Shapes where

data Shape = Circle Double | Square Double

newtype Meters = Meters Double

type Name = String

class Describable a where
  describe :: a -> String

area :: Shape -> Double
area (Circle r) = pi * r * r
area (Square s) = s * s
