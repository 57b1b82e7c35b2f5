library(stats)

scale_values <- function(x, factor = 2) {
  x * factor
}

summarise = function(df) {
  summary(df)
}

threshold <- 10
