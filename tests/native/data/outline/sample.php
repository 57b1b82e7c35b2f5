<?php

namespace App\Billing;

use App\Models\User;

const VERSION = "1.0";

interface Payable
{
    const CURRENCY = "EUR";
    public function pay(int $amount): bool;
}

trait Logs
{
    protected $logger;
    public function log(string $message): void {}
}

enum Status: string
{
    case Open = "open";
    case Closed = "closed";
}

class Invoice implements Payable
{
    use Logs;

    public const PREFIX = "INV";
    private const SECRET = "x";
    public $number;
    private $lines = [];

    public function pay(int $amount): bool
    {
        return true;
    }

    private function audit(): void {}
}

function helper(): int
{
    return 1;
}
