"""Icon table of the toolbox: named PNG images stored as base64 texts, and their decoding.

The main window and the workspace both answer these names; the workspace adds two
icons that it paints at run time.  The images are drawn by tools/make_icons.py.
"""
from PySide6.QtCore import QByteArray
from PySide6.QtGui import QIcon, QImage, QPixmap

ICON_TABLE = {
    "windowIcon": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAG"
        "AklEQVRYhcWXbWxT1xnHf+fca/s68UvesJ24izo6JZSUEmhUNu3DuhaFqqhqG2kaVRW6FQk6dS/t"
        "Ngm1XUAlLVVFNa0aFQKJfWjWreqHiGlCG2PQUYl22RgFupWGrYEFHGwnIXHsxNf2vffsgx2TAENO"
        "xtT/J0s+9/x/5zznOc9z4HOWqHikQkR6n+hQyC4H1giIAk2lf0cUxCQMCJz+eM/bJxCoWwOwd7Mr"
        "lMhuAp4HmivEHQZeTYa9+9myr7BogFDvxrUotRtoBZATJjI2hZ7IwIyFMC0AlKFDlY4V9uFEAzi1"
        "xuwUgwjx3WTPW39cGIBChHo3PgdqFyBlIoP7VBw5nr0Zb1lOvZd8ewQn7ANwhODHiZ/0/exGYbke"
        "QCFCO7p/juAZLEd5Bi4JbThFZRGdP7PdHCS35jaFLgWKN5Pb+r53LYR27Xdhvfs5oEfOFPAcPS+0"
        "+PQCna9KpnJosYywo35wa/f63l85Of3emT9fw3lVpZgfwnKEcfgzISfMRZvPlVPjxexcqtClQoh1"
        "c8+ELI/au9mFUm8C0jNw6ZaZA8jJLJ6BSwKQKLWb7ffp1wGUUq1FxjNow6lbZj4rbTiFTGQAWkN6"
        "86b5AApBMc9xn44v/MBVIgXuU/HSb/VCybMIEOl9ogNolhNmxam2GMnxLHLSBGhueKX7njKAQnYB"
        "yNjU/828DBFLA6DZdJUBHFgDoCcyhOvcvLuzjcc7Q4jKK8VN9XhniHd3thGuc6MVzwFKFD0lQKmw"
        "wIxF0KdTH9TZ0tXEUw9H/icIIeDbDzeypauJ+qBOoFpDzJRLQ7QMQKmqCdPi3PAM2/ZdwLYV3Q9F"
        "2LO1hY7l/gWBCAEdy/3s2drCk+vD2LZi274L/PNiFpG15gHoN5rg+OkUW3cP8YMNUZbdXsXr37+D"
        "y2N5Tg6mOflphthYjlTaYnKqOFlNQCfo14k2eFi9zMfqVj+NDW4ALiZM3ngnxomz6RvCzgKMAC3K"
        "0BEFG4ATZ9N866VBHvxKHRs6l/CFsMH6hnrWf7W+ol24mDB55w+j/P7DK9jO1bxW3vKaY2UABTEB"
        "LVTpLHEKvPqAj4Pn8hwYNDl4fJyDx8dpWuLh3uV+2lt8NNS4qAvo1AZdAEykClyZshibLHDqXIa/"
        "fJJmZDRXNn1smcH6FjfPH8kQr3JdDyBhQMHXrbCPQD5HrSF5st2gygW/+ruJUjAymuPAsRwHjo1V"
        "tANQPAsb7jL4ZpuB7YDfLYgVSzRCMVDyBoHTD+BEA3w2YfHaB9PYDnyjzWDXWj/tEdeCD2F7xMWu"
        "tf6y+WsfTDM0YeNE/QDYGv1F72IMRKi3+wLQbBz6F3I8y8qIzubVXqKBYsVOZBzOJC0+ThS4nFFM"
        "5RxSZjG2QUMQ8EgafYIVYRd3h3TCvmKCxaZs9p3Mcjpu4dR7Mdd9CWA42dN3OwJVXldoR/fTwB6Z"
        "yGAcPQ8KpIAHvujm0WWeMkilik3ZHPg0x5HzeRxVXKp5/1KccDUI8XSy5629MCcNk2Hv/lAi+2xd"
        "0Nu6IxzkaDrH76ZNDg/lOTyUJ+LTWBXRWRHSqasS1BiCGqO4yknTYdJUXJlRfJy0+ChuEc/YZZiH"
        "qg3u93vYFjQYg8GkNby/HK651KHejWuXpvOHXv5rQupK8duMSX/GXHRxFMCjPoNHfAaWELzYEXIu"
        "+PTOxPa3j8yOmbev0++dHio8uCr9b59r3ZpkljvdOis9LsYdxajtLMj4Lo+L79RU82WvG0sIfrqi"
        "nrO1xg8T23/562vHzlepKb17wnzmqcEJmkpX56jtcDZv8UmuQNJRpG2HqdIFE5ACvyYJScFyj4s7"
        "3TpLtGJ4Rrw6v2it5UytccOm9L+25eGXu5+VDq9/7fK0fGRoksZ85TsAcNmt8ZulQY41VjuO4EeJ"
        "nr43KmvL52juwyRs2qy6lKYtOUOdaRF0FMHS5ZBSipQUXDF0/hGq4qPb/CQMDRb9MJmr7ffpIb15"
        "E0q9wEKeZkLsTFrD+3npT9bNBi7ocdrwSvc9mk1XqZmIMttHFO/1mFAM2Br9Yy/2/a3Sx+nnrv8A"
        "njNaqJiUdKcAAAAASUVORK5CYII="
    ),
    "hlayout": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAA"
        "a0lEQVRYhe2WsQ2AMAwEHcQwPwHsXyYT/DZQIVlOCoRk0/x1Tiz9ydWbCfEzzQ8ku5kdyZkDwPkM"
        "W/jMDp8y9tUGgLZ6j5C8vux74gXKkYAEJCABCUhAAhKInXBqLBn4BhUvMAryKzKEeM8NamgTLXiJ"
        "nokAAAAASUVORK5CYII="
    ),
    "vlayout": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAA"
        "bElEQVRYhe2UwQmAQAwEc2IxW4H2//Qq2G70JUjMQ5DEA3d+yR3sEEjMhPiYdi1Ibma2JGd2AOtZ"
        "TO4xO/yWMUc/ALSo/xaSu+/5CZQjAQlIILwD0b5mMeYEdAklIIFfCQx3CXtBZkWGEM85ADO1FkIU"
        "aIYXAAAAAElFTkSuQmCC"
    ),
    "fast": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAA"
        "v0lEQVRYhe2SwQnDMAxFf4tGKJ0gB0PXCR2inawk6wR08AItHUHQngwh2I1kqpve0f62nz4GgiAI"
        "NjDzlHM+/zvb4lhZG0VkYear4rwlqxYAgBOAh3JCS1YtUHBvY08AcG5DI1BwaeOwXWDmj+KBmYju"
        "IvLUZodheNU2LQ2sGUVksWRbbfQK9FBttldgJqKLJZtSmmqbZHz4DeBWLmNmdbaFReDnZ+rNagRU"
        "k3RkVQIuU2sEXKfeE3CfOgiCYM0XzGSKYmsCuO8AAAAASUVORK5CYII="
    ),
    "slow": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAA"
        "lUlEQVRYhe2QywmFMBBFL5ISxAqySEFiEVqZaDsPZpEKxBICugq4dDIX32bOOp9zD+A4jvMSEdly"
        "zgP73U5xdiyl/ERk+pcAAPQAVmYNrUCFVqNVACDVsAhUTDUYAoChBkugoq7BFqhcbw8G8sd7CGGJ"
        "MR5fC5wA5pTSpr3IEFCvZgk0r2YImFZbBCirWwVoqx3HcZ7c42FIEkd5WOYAAAAASUVORK5CYII="
    ),
    "normalSize": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAB"
        "BElEQVRYhe2WMQ6CMBSG/2deOYJeoENJWHTQA7B4ZBd34+JCAkNP4BGkSZ2aEARLSNvE2H8qfS+8"
        "rz8BfuDfRW7Rtu0NQCGEOEspn6kANoN1QUR7Y8xVa71NDiCEOANoAFQpIWh4obXeGmOuACoADTPX"
        "sR8HjTdGEKF0V0qdpgqb8YaU8snMdcDhAHCcK3w44NR1nXVra+2jLMvDmsnuPkqpyVkfDoxlrX0A"
        "eK0ZvkTsa1h78qXyOhBbGSADZIAMkAG8/4K1chnT1xfTgYKI9r6mRXkghJh5NxXvvjlwDwkwF3Rn"
        "HQglX9CNDuCDSPIaDoJuA6Dq+/7iasm+Aw4idsb8Pb0BLtNmNg2vB6oAAAAASUVORK5CYII="
    ),
    "reset": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAC"
        "10lEQVRYhe2WwUtUURTGv3NewowQLXREU0KD0ffwga0CDWrTqlxYrVrlNnKRQtCu/oAoKP8AhWiX"
        "GmotCoTIWobg8N4dEMNRg8Z2jgw1754WXkmd997M6Ljz27x5d84932+Ye885wKnqoJWVlXNKqVcL"
        "Cwtnat3L9QAoFosdIjLS2to64/v+2Vr20lEMRYQzmUyLZVntzFwKguAiM0+Zr5csyxpMp9PrdQfw"
        "ff8KgGEAQwCaY0I3DcT3ugB4ntdJRC+McbUqiMhdx3FmjwXged41InoLoMks5YloXmv9DcAmMzeI"
        "yGMAl0O2awCjtm2/jMofe2qz2exVrfVHAA0AdkTkSSKRGO/q6iruj1NK3ReRw9u3ALxm5s9xHpEA"
        "nud1aq2njPk6EQ3atr0UFisiHeZjCcAcgIlSqfTBdd0/ceaxAOY/bwKwQ0SDPT09oeZGWwAeWpb1"
        "Jp1O5yuZHvAJWzSn/QsAiMgjx3Ge1ZK0FkUVomHzzCcSifGTMg8FEBGGuW5ENH/4wJ04QCaTaYEp"
        "MuaqHVtKqWalVGjhKgOwLKt93+tmPcxFZE1E1sIg6tKM4qS17geQBJAMguBCRYAgCDb2vZ6vA0Nb"
        "RO5wgN7e3l8A8gDAzP3HdWfmAfMx77puWY0oAyAiDeAdAIjIzdXV1cRRzXO5XFJEbphcMyZ3PIDR"
        "hHmmisXiyFEBtre3HwBIAQARTYbFRHZD3/ensVsPdohooEIpLlM2m72ktV4E0Cgi047j3A6Li7wF"
        "IjIK4LdJMKeU6qvWXCnVp7WeBdCI3T4xFhUbOw+YdvwJFdrxnnK5XLJQKIwAeGrM/zLz9e7u7siW"
        "XHEgMRBTODiQvNdafwXw06y1MfOAOXAps7bFzHfizKsCAHZnAwDPiehWNfEiMg1gzHGcH5Viax5K"
        "ReQeEQ3h/y/dU95ctUnbtherzXnksXx5eTm11zeCINhwXTcfds9PdapK+gdjMDLiqtf0GQAAAABJ"
        "RU5ErkJggg=="
    ),
    "OFF": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAB"
        "sElEQVRYhe2VMWvbQBiGH0VgMDURaPIgvEh/wIPRjRk8J0M7mi71atCQf9FgjD23k3aTTMVtx8JJ"
        "aOxQjFyowaBVIQFn0LlDYpMQObY1JIueSXd8970Px+kOSkpKSt4YLW+y1+sd67p+DpwBNvCuYP9b"
        "YAZcZll2MRqNrncKeJ7X1jTtixCi4bou9XodgCRJCIIAKSWr1aqIzBz4NBgMfmwV8DyvbRjG906n"
        "g+M4uV3iOMb3fdI0LSKBUqo9HA5/rsf6+uNh2791u11jWziAaZpYlkUURYUENE07abVaX8MwvAM4"
        "2pjo+rkQomHb9s4mjuMghCgkADQezhdPBIAz13X37nJIbQ6neQL2+sDtwyG1OWy2+eilqtfgscAs"
        "SZK9Fx5Sm8MsT+AyCIK9OxxSm8PVM4Esyy6klPM4jneujuMYKWXR8H+VSuXzerC5B8IwvBNC/J5O"
        "px8ty8I0za3hvu+zXC4LpSulPvT7/T/PBACklH+bzeavKIpO0jQ1arUa1WqVLMtYLBZMJhPG43HR"
        "8LlS6v3jWxB2P0an3P8ytSKJwA33B+5q22NUUlJS8ub8B6+smvPhWn8XAAAAAElFTkSuQmCC"
    ),
    "ON": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAB"
        "tElEQVRYhe2VP0gjQRxG34wighr/QIRwaASLO0EkaVOEINbKwYHgQgptxE6wOySIpdZio0VgU9iI"
        "VoIKMUXaCFFyFhEiCGrQQhQVdOcKs1ExS5gttNlXLb/9mO+xzM6Ah4eHxzcjag27EoavUYo5pBhD"
        "0Q+0uFz/HkERS209W2r5ZsG8rSvQvRgfQak1oFe3TQqBEY4xEYry0/8DgJPyOanDDGYufWbB1NV8"
        "cs9RoFK+q1sMEGjrZOX3NJHgQM332VKBmc1VLm6vRy4T5r49b7AfuhKGTwqxA7TrlkshSI7POpYD"
        "9HT4GQr0sZHPxpqig+sPB/knAGkHGqWYw8VnBzDCMSLBX3VzkeAARjjWW+nigwBSjLkpB5gIRfWy"
        "Qox+Fnjd7a6wN5xGttolnaNfw5uAoOh2kZPyuW622vUmYKkttwKpw4xeVqntTwLPlloGztwImLk0"
        "2VKhbi5bKmDm0iWruWnJnlXPgYeD/FPLcOgIiOsKKCBzesxQoI+eDr9j+czmKneP93/Kf5P/7PmX"
        "HsXKepl8fwrWFIB3l9Hr/9oPtOrKVLgDiii17XQZeXh4eHw7/wEVapkx2J/uGgAAAABJRU5ErkJg"
        "gg=="
    ),
    "run": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAC"
        "5UlEQVRYhe2XPWhTURTHf+fFDxQqKG21ilP9mq22CK1FOhR1qIJxMMboIugi+IU0jVDTSsVFXJwE"
        "Q6SDdahVBAeztCJR4iy2upQ2WEMGBUXte8fBJiZ5bXJfUyf9T4/3zr3/372cd8+58K9LjCMV2RAN"
        "7LLV6rKEVoVNQMPc17TAlKOMqY/hTDieQtClAVCkLnrcL0g/sMUQd0LR8KfI/aFKIGUB6qOhRhxn"
        "EKHZ0LhUScQKzERi7z0DrO8NdCDWkMLaRZrnlBXB/zESTxgDrO8NdKhYzwBfleY5zYrQOR+EC6A+"
        "GmoUdV4vwcpLlcW2d8/0Dn4ofGkVhSiC4wz+BXOAdfh8g2jxoosA6qLH/ZUS7t7RczTULJqvpe5a"
        "8Mj8AIrM/WpltX97E6NnBjjZ1IEl5sdITiJcL9yFPEBtf7AJw/+8ZuUqbhwI8SjUw7a6TV4ZttRG"
        "QztdAGJzyOtMzZu3kjjdx6X2w6zwLTMeJzh5rzyAJbR6BQBYbvm4uPcwidP9tGzeZjTGgjYXwNzZ"
        "vmhtrW1g5GQPNw+eYs3K1WVjFdnoAuBPYalKJ3buY+zsAAd37CqHkPeyykRVJTUrhhRmThrzareg"
        "YqkEfc8f8Pn71zJRknYBCExpFQDjmTQXntwlOfmuYqyg0y4ARxkTod2r8U/H5tboCLdfPOaHPWs0"
        "xoFRF4D6GBaHsBfzV5PjnH9yl/HMdOXgAinWcO45n4SZcDwFTJhM8OX7Ny4/vUdXrM+zOTCRicTe"
        "uAAQVNGKO/D0bYq2O1eIpRI4apbphVKlu7BNK64mitRHgy+BFs8zmyk5E4nvKQQoPgcERawAkP0L"
        "5lls+1hpk+o6iGYisfci+AGzlDbTrAj+0m5oXgCAj5F4QoROlmYnsgv1gwsC5CAQqxlIVmGexLZ3"
        "L2QOpheTa8EjIlzHy8VE6f50Nf6wqotJKUhtf7BJHLosaPtdUnNVTdKCTjswqljDmUjsjenV7L9+"
        "AY4p93aFCMJcAAAAAElFTkSuQmCC"
    ),
    "run-disabled": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAC"
        "n0lEQVRYheWXPU/bUBSGn5MbBBJIUasMAbIggghrP0CVqDowMNKBLOU3xMYrzO0aA/+BhQ6sXbqA"
        "VEVVO4OgLFGADEFCAgkkLrdDnCg4TmInYeKdLPv4vo8/7rnvhZcuiVJr2/Y7EVkBFoFJYNy7dgGU"
        "gUMR2S8UCn8AMygAcRwnZ4z5CmRCwp6KyGahUNjrBtIRIJ/PTyuldoH5kMZ+FbXWazs7O/8iA1iW"
        "taSU2jPGvOrRvK4rIOe67s/QAJZlLcVisR+A6tO8rgdgOQiiBSCfz0/H4/HfA3hyv66A967rnjWf"
        "jPmBlFK7z2AO8BrYxffQTwAcx8nR5YebmppiaGioV4gF27ZX2wGIN9U6KpFIkM1mSSaTPRGIyDea"
        "3kIDwHGct4Sc50op0uk0MzMzjIyMRGXIWJb1pgXAGPM56kijo6PMzs6SSqUQCd9UlVINr+ZPsBgV"
        "AEBESKVSZLNZxsbGQt1jjPkYBDDZC0Bdw8PDZDIZ0uk0sZh/crVoIghgPKAwspLJJHNzcyQSiU5l"
        "Da+uqM+teNPxBeFXu7aqVquUy2UeHx87lV0EAZT7Abi/v6dUKnFzcxOm/DwI4BD4FNXYGEOlUqFS"
        "qWBMqAyCiBzUj2NNJ/ejmt/e3nJ8fMzl5WVocwCtdcOrAeDFqNOQA1AqlTg5OeHu7i4KM8Dp9vb2"
        "3xYAwIjIZre7r6+vOTo6olqtRjWumRizQVNM8/dPWV9f/wUs9DR6dxVd1/3QDODvA0ZrvUYtPAxa"
        "V8AXfCG1pRF5ATJHLUYNSg/UcuGZ/0JgJ/Sy2zKDeRNXtMmDbQHqEFrreaDYh3mRWg4MNIeQGxPb"
        "tle9JBN6Y2KM2dja2vpOPxsTf62Xmla89XyCp1uzcxE50Frve/M8fGd60foPX/nhtGghGwoAAAAA"
        "SUVORK5CYII="
    ),
    "transpose-on": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAB"
        "Y0lEQVRYhe2Wv07DMBCHf07jos5I3bqFDBELDDAjlrL1BfoMLMy0sLLRR6gQr9CFHbqwoHpotmx5"
        "AQsS6VgaqUTOv5IzDP02nx3d51N8OmDPHyO2F/278RsEzlgzEpbxZH6eLZ2cDm9yQw7XdCa+nQtT"
        "/Lf078eUjzmmgzYxViBDKfUKoCulHHqeF3MIVFWgK4Q4SdP0JQzDvnUBKeUQwAeAYy6JUgHP82LX"
        "dS85JSp/Qm6JWq+AU6L2M+SSaNQHOCQaN6K2JXbqhG1K7NyKyySUUtPVanXEKlAkoZR6EEJMHMe5"
        "YhcwSQghbjZbdgQyCSJa5MIXURT1rAgopaZbN8840FqPrAgQ0ROAawALAJ9b8VnV6yidB+oSBMEa"
        "wBrAYxRFPa31iIhmRHSYJMkCwGnRt61PRIPBQPu+/9zpdAIiegfwVXa+lQqY2ExQhTfP+J8zoWl6"
        "5eJnBQhL9ow2cuxpwjed+7WDvgkmPQAAAABJRU5ErkJggg=="
    ),
    "transpose-off": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAB"
        "WElEQVRYhe2WsU7DQAyGf6NLUWck3oAFscAAM2IpG08SHCk73Tkpp/QZEK+QhR26sLD1DfoCCBLF"
        "LImowiVNS+5g6L+dfSd/ts6WgZ3+WLR6YOYXAOeOY86NMRf1Ya/hdB38Rwxlu2GMIZv9t2Jmadqa"
        "FfAuawVqMfOziIyCIJhorZcuADorICIjIjotiuIpjuND7wBBEEwAvAE4cQXRCaC1XiqlrlxCrP2E"
        "riF6dYFLiN5t6ApiozngAmLjQTQ0xFaTcEiIrUdxFwQzT8MwPHIK0AbBzPcA7ojo2jmADQJAXLn8"
        "ANQQALKG+TKKorEXAGae4jtzAAAR7YvIjReAsiwfRORWRDIR+VhxzdZ1R+c+0Fdpmi4ALACkURSN"
        "q8xnAA7yPM8AnLW9HXwjSpLk3RjzqJQ6FpFXIvrsuj9IBWyqPmZr5rX+505o215dqVmBuYeYPmLs"
        "1F9f5AaziW39wuoAAAAASUVORK5CYII="
    ),
    "expand": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAA"
        "wklEQVRYhe2UsQ2DMBBFvxOhLJAZwNtQRQzAeFRsYxduEGU2iKKfxgWFMfahpIjulZzv3qsAFEVR"
        "lAze+7v3/v7N/UtumeRCcnXO9bVy51xPciW55CJ2AzbzG4CpJiK+neJu1rE77LruCWAA8ALQlEZs"
        "5E3cHeKtJEZw8GGtnc++LQ4oPSyRFwccCaTyqoA9URyJ5NUBiYh3/HyVyEUBiQhI5cDxfyCJtXY2"
        "xowkAQDGmFEiP00IoQ0htD8XK4qi/BUfvX19FpiAJkAAAAAASUVORK5CYII="
    ),
    "collapse": (
        "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAACXBIWXMAAA7EAAAOxAGVKw4bAAAA"
        "x0lEQVRYhe2TOw7CMBBExyDEBVJSx7kNBUqZE6biNpnCHSUXSCwSGosi5GNvQBTsk9ysd3bGtgwo"
        "iqIoG3DO5c65fMuMnVRIsuq6jt57kqykc4xE1DTNGUAN4BBKHkBZFMX16wFG5o9Q3ktDJD3ByNwD"
        "uITlQ60OPdFE38CE+eu0S3sfCRBjIA2xGiBlsCTEYgDJwFTNbACS2TAMNwDHWPOZEK0x5mStvU/1"
        "rv2CHkCbYg4AobcM2j5W9wbJjGT2K72iKMp/8AQEsnn56cNqxQAAAABJRU5ErkJggg=="
    ),
}


def icon_from_base64(base64):
    """The QIcon of one table entry: base64 text -> PNG bytes -> image -> pixmap -> icon."""
    data = QByteArray.fromBase64(QByteArray(base64.encode("ascii")))
    return QIcon(QPixmap.fromImage(QImage.fromData(data)))
