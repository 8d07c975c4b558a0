"""`python -m dazeruzaz`: the package's main job."""

from . import rs


def main() -> None:
    print(f"dazeruzaz {rs.__version__}")
    names = [n for n in vars(rs) if not n.startswith("_")]
    print("registered:", ", ".join(names))


if __name__ == "__main__":
    main()
