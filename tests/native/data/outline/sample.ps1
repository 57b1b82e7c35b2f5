function Get-Inventory {
    param([string]$Path)
    Get-Content $Path
}

enum Color {
    Red
    Green
}

class Item {
    [string]$Name
    [int]$Count

    [string] Describe() {
        return "$($this.Name): $($this.Count)"
    }
}
