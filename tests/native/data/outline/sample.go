// Package shop serves a tiny catalogue.
package shop

import (
	"fmt"
	"net/http"
)

const MaxItems = 100

var (
	defaultShop *Shop
	counter     int
)

type Celsius float64

type ID = string

// Shop holds the items.
type Shop struct {
	Name  string
	items []Item
}

type Item struct {
	Title string
	price int
}

type Catalog interface {
	Lookup(id ID) (Item, bool)
	count() int
}

func NewShop(name string) *Shop {
	return &Shop{Name: name}
}

func (s *Shop) Add(item Item) {
	s.items = append(s.items, item)
}

func (s Shop) total() int {
	return len(s.items)
}

func (r *Remote) Fetch() error {
	return nil
}

func helper() {}

func Routes(mux *http.ServeMux, bus *Bus) {
	mux.HandleFunc("/items", listItems)
	mux.HandleFunc("GET /items/{id}", getItem)
	router.GET("/health", health)
	bus.Subscribe("orders.created", onOrder)
	fmt.Println("routes ready")
}
