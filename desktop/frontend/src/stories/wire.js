// Stories pane: wired once every Stories script has loaded.
'use strict';

storiesWire();
