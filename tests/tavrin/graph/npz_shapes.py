"""Lists the members of an npz archive as numpy reads them: one "name dtype shape" line each,
in name order."""
import sys

import numpy as np

with np.load(sys.argv[1]) as archive:
    for name in sorted(archive.files):
        print(name, archive[name].dtype, archive[name].shape)
