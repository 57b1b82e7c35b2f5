package com.example.shop;

import java.util.List;
import static java.util.Objects.requireNonNull;

@Retention(RetentionPolicy.RUNTIME)
public @interface Audited {
    String value() default "";
}

public interface Repository<T> {
    int LIMIT = 100;
    List<T> findAll();
}

public enum Status {
    ACTIVE, RETIRED;

    public boolean live() {
        return this == ACTIVE;
    }
}

public record Price(long cents, String currency) {
    public Price {
        requireNonNull(currency);
    }
}

@RestController
public class ItemController {
    public static final String BASE = "/items";
    private final Repository<Item> items;
    int visits;

    public ItemController(Repository<Item> items) {
        this.items = items;
    }

    @GetMapping("/items")
    public List<Item> list() {
        return items.findAll();
    }

    @PostMapping(value = "/items")
    void create(Item item) {}

    @RequestMapping("/legacy")
    protected String legacy() {
        return "legacy";
    }
}

class Item {}
