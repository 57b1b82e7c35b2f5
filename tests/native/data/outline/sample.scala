package shop

import scala.collection.mutable

trait Pricing {
  def price(item: String): BigDecimal
  val currency: String
}

enum Size:
  case Small, Large
  case Custom(inches: Int)

type Catalog = Map[String, BigDecimal]

class Cart(owner: String) extends Pricing {
  val items = mutable.ListBuffer[String]()
  var discount = 0
  val currency = "EUR"
  def price(item: String): BigDecimal = BigDecimal(1)
  def total: BigDecimal = items.map(price).sum
}

object Cart {
  def empty(owner: String): Cart = new Cart(owner)
}

val MaxItems = 50
var sessions = 0

given defaultSize: Size = Size.Small

def checkout(cart: Cart): Unit = {
  println(cart.total)
}
