//! A small key-value store.
pub use crate::codec::Codec;
use std::collections::HashMap;
extern crate serde;

pub const MAX_KEYS: usize = 1024;
const SHARD_BITS: u32 = 4;
pub static VERSION: &str = "1.0";

#[macro_export]
macro_rules! key {
    ($s:expr) => {
        Key::new($s)
    };
}

pub type Shard = HashMap<Key, Vec<u8>>;

/// A key in the store.
#[derive(Debug, Clone, PartialEq, Eq, Hash)]
pub struct Key {
    pub name: String,
    version: u32,
}

pub enum Event {
    Put(Key),
    Delete { key: Key },
    Clear,
}

pub trait Store {
    fn get(&self, key: &Key) -> Option<&[u8]>;
    fn len(&self) -> usize {
        0
    }
}

pub union Bits {
    word: u32,
    bytes: [u8; 4],
}

impl<T: Codec> Store for Memory<T> {
    fn get(&self, key: &Key) -> Option<&[u8]> {
        fn helper() {}
        self.shards.get(key).map(|v| v.as_slice())
    }
}

impl Key {
    pub fn new(name: &str) -> Self {
        const LOCAL: u32 = 1;
        Key { name: name.to_string(), version: LOCAL }
    }
}

mod internal {
    pub fn checksum(data: &[u8]) -> u32 {
        data.iter().map(|b| *b as u32).sum()
    }
    struct Scratch;
    fn outer() {
        fn inner() {}
        struct Local;
    }
    pub enum Mode {
        Fast,
    }
}

pub fn router() -> Router {
    Router::new()
        .route("/keys", get(list_keys))
        .route("/keys/:id", get(read_key).post(write_key))
}

#[get("/health")]
async fn health() -> &'static str {
    "ok"
}

fn main() {
    let store = Memory::default();
    println!("{}", store.len());
}
