"""dazeruzaz: fast, exact audio preparation for machine-learning models.

The numeric work lives in the native module :mod:`dazeruzaz.rs`.
"""

from . import rs

__version__ = rs.__version__

__all__ = ["rs", "__version__"]
