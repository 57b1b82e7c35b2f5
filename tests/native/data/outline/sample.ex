defmodule Shop.Cart do
  defstruct items: []

  def new(), do: %Shop.Cart{}

  def add(cart, item) do
    %{cart | items: [item | cart.items]}
  end

  defp total(cart), do: length(cart.items)

  defmacro debug(expr) do
    quote do: IO.inspect(unquote(expr))
  end
end

defprotocol Shop.Priced do
  def price(item)
end

defimpl Shop.Priced, for: Map do
  def price(item), do: item.price
end
