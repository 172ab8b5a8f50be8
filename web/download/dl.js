// The download page's script: marks the visitor's own system ("Your device") and keeps the
// desktop downloads truthful. The page as committed carries unfilled markers (the publishing
// step fills them); served that way, the version and the downloads come from the release feed
// beside the installers, and until they do the style sheet shows neither. A download that the
// server answers "not found" is never offered, on either page.
(function () {
  var FEED = '../desktop/latest.json';
  var MSI = { href: '../desktop/Dayfold-windows.msi', label: 'Download .msi' };
  var VERSION_RE = /^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$/;

  // Rougher than the app's own detection on purpose: any "Mac" that is not a touch iPad is a
  // Mac, any "Win" is Windows.
  function markDevice() {
    var ua = navigator.userAgent || '';
    var os = null;
    if (/iPad|iPhone|iPod/.test(ua) || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1)) os = 'ios';
    else if (ua.indexOf('Android') >= 0) os = 'android';
    else if (ua.indexOf('Mac') >= 0) os = 'mac';
    else if (ua.indexOf('Win') >= 0) os = 'windows';
    else if (ua.indexOf('Linux') >= 0) os = 'linux';
    if (!os) return;
    var card = document.querySelector('[data-os="' + os + '"]');
    var heading = card && card.querySelector('h3');
    if (!card) return;
    card.classList.add('rec');
    if (heading) heading.insertAdjacentHTML('beforeend', '<span class="rec-tag">Your device</span>');
  }

  // "found", "missing" (the server says it is not there) or "unknown" (no answer).
  function probe(href) {
    return fetch(href, { method: 'HEAD', cache: 'no-store' }).then(
      function (res) {
        if (res.ok) return 'found';
        return res.status === 404 || res.status === 410 ? 'missing' : 'unknown';
      },
      function () {
        return 'unknown';
      },
    );
  }

  // The release feed: its version, null when no release is published, or an error when the
  // feed cannot be read.
  function readFeed() {
    return fetch(FEED, { cache: 'no-store' }).then(function (res) {
      if (res.status === 404) return null;
      if (!res.ok) throw new Error('feed answered ' + res.status);
      return res.json().then(function (feed) {
        var version = feed && feed.version;
        if (typeof version !== 'string' || !VERSION_RE.test(version)) throw new Error('feed without a version');
        return version;
      });
    });
  }

  function say(section, html) {
    var note = section.querySelector('.release-note');
    note.innerHTML = html;
    note.hidden = false;
  }

  // Keeps the download buttons for which `keep(state)` holds; a card left without one says so.
  function settleDownloads(section, links, states, keep) {
    links.forEach(function (link, i) {
      if (!keep(states[i])) link.parentNode.removeChild(link);
    });
    Array.prototype.forEach.call(section.querySelectorAll('.btns'), function (row) {
      if (row.querySelector('a')) return;
      row.insertAdjacentHTML('beforebegin', '<p>No download for this system yet.</p>');
      row.parentNode.removeChild(row);
    });
  }

  function checkDownloads() {
    var section = document.getElementById('desktop');
    if (!section) return;
    var unfilled = (section.getAttribute('data-release') || '').indexOf('{{') >= 0;
    var msiSpot = section.querySelector('.msi');
    if (unfilled && msiSpot) {
      // The publishing step's optional Windows Installer package, offered when it is there.
      msiSpot.innerHTML = '';
      var msi = document.createElement('a');
      msi.className = 'btn white';
      msi.href = MSI.href;
      msi.textContent = MSI.label;
      msiSpot.appendChild(msi);
    }
    var links = Array.prototype.slice.call(section.querySelectorAll('.btns a[href^="../desktop/"]'));
    var checks = Promise.all(links.map(function (link) { return probe(link.getAttribute('href')); }));
    if (!unfilled) {
      checks.then(function (states) {
        settleDownloads(section, links, states, function (state) { return state !== 'missing'; });
      });
      return;
    }
    Promise.all([readFeed(), checks]).then(
      function (found) {
        var version = found[0];
        if (version === null) {
          links.forEach(function (link) { link.parentNode.removeChild(link); });
          say(section, 'No desktop release has been published yet. Meanwhile <a href="../">open the web app</a>: it works offline and installs from your browser.');
          return;
        }
        settleDownloads(section, links, found[1], function (state) { return state === 'found'; });
        section.querySelector('.ver').textContent = 'version ' + version;
        section.setAttribute('data-release', version);
      },
      function () {
        say(section, 'The desktop downloads could not be checked just now. Reload the page to try again, or <a href="../">open the web app</a>.');
      },
    );
  }

  markDevice();
  checkDownloads();
})();
