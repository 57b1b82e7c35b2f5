{ pkgs ? import <nixpkgs> {} }:
{
  name = "app";
  meta = {
    license = "MIT";
    homepage = "https://example.org";
  };
}
