"""Script-side class for the _Dravik random-number module.

    import Dravik
    die = Dravik.Dravik().randInt(5) + 1

A Dravik instance holds the pointer text of one native generator in its
attribute ``this``. Importing this module registers the class with
``_Dravik.Dravik_swigregister``, so from then on ``_Dravik.new_Dravik()``
hands back an instance of it with ``thisown`` set to 1. An instance whose
``thisown`` is true deletes its generator when it is collected; one made
around a pointer text that another owner holds (``Dravik(text)``) does not.
"""

import _Dravik


class Dravik:
    """A Mersenne Twister generator, seeded from the random device."""

    def __new__(cls, this=None):
        if this is None:
            made = _Dravik.new_Dravik()
            if isinstance(made, cls):
                return made  # owned: thisown is 1
            # Another class was registered first and the module gave back
            # something else; take over its generator.
            self = object.__new__(cls)
            self.this = made if isinstance(made, str) else made.this
            if not isinstance(made, str):
                made.thisown = 0
            self.thisown = 1
            return self
        self = object.__new__(cls)
        self.this = this
        self.thisown = 0
        return self

    def randInt(self, n):
        """An integer from 0 to n, both included (n taken as unsigned 32-bit)."""
        return _Dravik.Dravik_randInt(self.this, n)

    def Integer(self):
        """One 32-bit draw, read as a signed number."""
        return _Dravik.Dravik_Integer(self.this)

    def randFloat(self, lim):
        """A float from 0 to lim, both included."""
        return _Dravik.Dravik_randFloat(self.this, lim)

    def Float(self):
        """A float from 0.0 to 1.0, both included."""
        return _Dravik.Dravik_Float(self.this)

    def seed(self, s):
        """Restarts the generator from the number s."""
        _Dravik.Dravik_seed(self.this, s)

    def reseed(self):
        """Seeds the generator afresh from the random device."""
        _Dravik.Dravik_reseed(self.this)

    def __del__(self, _delete=_Dravik.delete_Dravik):
        if getattr(self, "thisown", 0):
            self.thisown = 0
            _delete(self.this)

    def __repr__(self):
        return "<Dravik.Dravik %s>" % getattr(self, "this", None)


_Dravik.Dravik_swigregister(Dravik)
