// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

uint256 constant MAX_SUPPLY = 1000;

type Price is uint256;

error Unauthorized(address caller);

struct Order {
    address buyer;
    uint256 amount;
}

enum Side { Buy, Sell }

interface IToken {
    function transfer(address to, uint256 amount) external returns (bool);
    event Transfer(address indexed from, address indexed to, uint256 value);
}

library Math {
    function min(uint256 a, uint256 b) internal pure returns (uint256) {
        return a < b ? a : b;
    }
}

contract Token is IToken {
    uint256 public totalSupply;
    type Shares is uint128;
    error Paused();
    event Minted(address to);

    constructor() {
        totalSupply = 0;
    }

    modifier onlyOwner() {
        _;
    }

    function transfer(address to, uint256 amount) external returns (bool) {
        assembly {
            function double(x) -> y {
                y := add(x, x)
            }
        }
        return true;
    }

    receive() external payable {}

    fallback() external {}
}

function freeHelper(uint256 x) pure returns (uint256) {
    return x + 1;
}
