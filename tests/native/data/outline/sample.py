"""Order service."""
import os
from typing import Optional

MAX_RETRIES = 3
default_region = "eu"


class Order:
    status = "new"

    class Meta:
        ordering = ["id"]

    def __init__(self, order_id: int):
        self.order_id = order_id
        local_value = 1

    async def refresh(self) -> None:
        pass


def place(order: Order) -> Optional[Order]:
    inner = 2
    return order


async def fetch(order_id: int) -> Order:
    return Order(order_id)


@app.get("/orders/{order_id}")
def read_order(order_id: int):
    return order_id


bus.subscribe("order.created", place)

urlpatterns = [
    path("orders/", place),
]
